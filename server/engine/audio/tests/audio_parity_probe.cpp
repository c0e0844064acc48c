// Runs the audio front ends on raw float32 files for audio_parity.py, which compares the results with
// torch and torchaudio. Arguments after the command and the file names are key=value settings; the
// output file gets the raw float32 result and stdout one line "shape <sizes...>".
//
//   audio_parity_probe fbank <samples> <out> sample_rate= num_mels= frame_length_ms= frame_shift_ms=
//       window=hamming|povey lfr_m= lfr_n= preemphasis= low_freq= high_freq= remove_dc_offset=0|1 scale_to_int16=0|1
//   audio_parity_probe stft <samples> <window> <out> batch= length= n_fft= hop_length= win_length= center=0|1
//       pad_mode=reflect|constant threads=
//   audio_parity_probe stft_mel <samples> <window> <filterbank> <out> ...the stft settings... mels=
//   audio_parity_probe resample <samples> <out> from= to=
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/audio/kaldi_fbank.h"
#include "engine/audio/linear_resampler.h"
#include "engine/audio/mel_filterbank.h"
#include "engine/audio/stft.h"

namespace {

using engine::audio::FeatureTensor;

// The file is opened at its end so that the position gives its size in bytes. Bytes that do not
// fill a whole float at the end are dropped: 10 bytes give 2 values.
std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::streamsize bytes = in.tellg();
    std::vector<float> values(static_cast<size_t>(bytes) / sizeof(float));
    // Reading has to start from the front again, since the stream still stands at the end.
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// The shape line comes after the check of the stream, so a file that could not be opened raises an
// error and leaves stdout empty.
void write_floats(const std::string& path, const std::vector<float>& values, const std::vector<int64_t>& shape) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + path);
    std::cout << "shape";
    for (int64_t size : shape) std::cout << ' ' << size;
    std::cout << '\n';
}

// Keeps the settings as text and converts them when they are asked for. There are no defaults: a
// missing key throws when it is read, while a key that nobody reads is ignored.
class Settings {
public:
    Settings(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            const std::string arg = argv[i];
            const size_t eq = arg.find('=');
            if (eq == std::string::npos) throw std::runtime_error("expected key=value: " + arg);
            // Splits at the first equals sign, so a value may contain further ones: a=b=c stores
            // b=c under a. A repeated key keeps its last value.
            values_[arg.substr(0, eq)] = arg.substr(eq + 1);
        }
    }
    // The reference points into the map and lives as long as this object.
    const std::string& text(const std::string& key) const {
        auto found = values_.find(key);
        if (found == values_.end()) throw std::runtime_error("missing setting " + key);
        return found->second;
    }
    // A text that does not start with a number makes std::stoll or std::stof throw, which main
    // reports like other errors. Both stop at the first character that does not fit.
    int64_t integer(const std::string& key) const { return std::stoll(text(key)); }
    float real(const std::string& key) const { return std::stof(text(key)); }

private:
    std::map<std::string, std::string> values_;
};

// Any non-zero number turns centring on, and any pad_mode text other than reflect selects zero
// padding.
engine::audio::StftConfig stft_config(const Settings& s) {
    engine::audio::StftConfig config;
    config.n_fft = s.integer("n_fft");
    config.hop_length = s.integer("hop_length");
    config.win_length = s.integer("win_length");
    config.center = s.integer("center") != 0;
    config.pad_mode =
        s.text("pad_mode") == "reflect" ? engine::audio::StftPadMode::reflect : engine::audio::StftPadMode::constant;
    return config;
}

// Each branch asks for its file arguments through argc and starts reading settings right behind
// them. A known command with too few files therefore drops through to the error at the end.
int run(int argc, char** argv) {
    if (argc < 2) throw std::runtime_error("usage: audio_parity_probe fbank|stft|stft_mel|resample ...");
    const std::string command = argv[1];
    if (command == "fbank" && argc >= 4) {
        const Settings s(argc, argv, 4);
        engine::audio::KaldiFbankConfig config;
        config.sample_rate = static_cast<int32_t>(s.integer("sample_rate"));
        config.num_mels = static_cast<int32_t>(s.integer("num_mels"));
        config.frame_length_ms = s.real("frame_length_ms");
        config.frame_shift_ms = s.real("frame_shift_ms");
        // Any text other than povey selects Hamming, so a misspelt window name raises no error.
        config.window = s.text("window") == "povey" ? engine::audio::KaldiWindowKind::Povey
                                                    : engine::audio::KaldiWindowKind::Hamming;
        config.lfr_m = static_cast<int32_t>(s.integer("lfr_m"));
        config.lfr_n = static_cast<int32_t>(s.integer("lfr_n"));
        config.preemphasis = s.real("preemphasis");
        config.low_freq = s.real("low_freq");
        config.high_freq = s.real("high_freq");
        config.remove_dc_offset = s.integer("remove_dc_offset") != 0;
        config.scale_to_int16 = s.integer("scale_to_int16") != 0;
        const auto features = engine::audio::compute_kaldi_fbank_lfr(read_floats(argv[2]), config);
        // The values are written row by row, so the reader can rebuild the matrix from these two
        // sizes.
        write_floats(argv[3], features.values, {features.frames, features.dim});
        return 0;
    }
    // Program, command, samples, window and output make five arguments, hence the settings from
    // index 5.
    if (command == "stft" && argc >= 5) {
        const Settings s(argc, argv, 5);
        const FeatureTensor out =
            engine::audio::stft(read_floats(argv[2]), read_floats(argv[3]), s.integer("batch"), s.integer("length"),
                                stft_config(s), static_cast<int32_t>(s.integer("threads")));
        write_floats(argv[4], out.values, out.shape);
        return 0;
    }
    if (command == "stft_mel" && argc >= 6) {
        const Settings s(argc, argv, 6);
        const FeatureTensor magnitude = engine::audio::stft_magnitude(
            read_floats(argv[2]), read_floats(argv[3]), s.integer("batch"), s.integer("length"), stft_config(s),
            static_cast<int32_t>(s.integer("threads")));
        // The bin count comes from the computed magnitude, not from a setting, so the filterbank
        // shape follows n_fft: 400 gives 201 bins. The filterbank file must then hold mels * 201
        // floats, one row per mel.
        const int64_t n_bins = magnitude.shape[1];
        const engine::audio::SparseMelFilterbank filterbank(
            FeatureTensor{read_floats(argv[4]), {s.integer("mels"), n_bins}});
        const int64_t frames = magnitude.shape[2];
        const FeatureTensor mel = filterbank.apply(magnitude.values, magnitude.shape[0], n_bins, frames, frames);
        write_floats(argv[5], mel.values, mel.shape);
        return 0;
    }
    if (command == "resample" && argc >= 4) {
        const Settings s(argc, argv, 4);
        const std::vector<float> out = engine::audio::resample_linear_mono(
            read_floats(argv[2]), static_cast<int32_t>(s.integer("from")), static_cast<int32_t>(s.integer("to")));
        // The shape is the one size the caller cannot read from its own settings, the number of
        // resampled values.
        write_floats(argv[3], out, {static_cast<int64_t>(out.size())});
        return 0;
    }
    throw std::runtime_error("unknown command or missing file arguments: " + command);
}

}  // namespace

// Errors go to stderr with exit code 1, so the calling script can tell them from a result without
// parsing stdout.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "audio_parity_probe: " << error.what() << '\n';
        return 1;
    }
}
