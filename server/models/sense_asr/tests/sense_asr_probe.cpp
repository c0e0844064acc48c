// Runs our SenseVoice front end, encoder and decoder on one WAV file and writes what the parity
// script compares with the torch reference: features.npy [T, 560], logits.npy [q + T, 25055] and
// result.json (query tokens, ids, text, language). With --session it instead transcribes the file
// through the loader and an offline session with the given request options and writes result.json.
//
// Usage: sense_asr_probe --model DIR --wav FILE --out DIR [--weight-type T] [--threads N]
//                        [--language L] [--enable-itn B] [--keep-tags B] [--session] [--option k=v ...]
//                        [--vad-model DIR]
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/audio/mono_audio.h"
#include "engine/audio/wav_reader.h"
#include "engine/io/json_writer.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/sense_asr/sense_asr_assets.h"
#include "models/sense_asr/sense_asr_decoding.h"
#include "models/sense_asr/sense_asr_loader.h"
#include "models/sense_asr/sense_asr_options.h"
#include "models/sense_asr/sense_voice_encoder.h"
#include "models/sense_asr/sense_voice_frontend.h"

namespace sa = engine::community_models::sense_asr;
namespace rt = engine::runtime;

namespace {

// Writes a version 1.0 .npy file of little-endian 32-bit floats in row order. The values must
// number rows * cols, since the shape goes into the header unchecked, and the bytes are copied
// straight from memory, which matches '<f4' on a little-endian host.
void write_npy(const std::filesystem::path& path, const std::vector<float>& values, int64_t rows, int64_t cols) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + "), }";
    // 10 bytes precede the header text (magic 6, version 2, length 2) and a newline ends it. Shape
    // (17, 560) gives 62 characters, so the total is 73 and 55 spaces bring it to 128, a multiple
    // of 64. The outer % 64 avoids 64 needless spaces when the total already fits.
    const size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    // The length is given explicitly because the last of the 8 bytes is zero, where a C string
    // would end.
    out.write("\x93NUMPY\x01\x00", 8);
    // Covers the padding and the newline but not the 10 bytes before the text; stored low byte
    // first, as the format asks.
    const uint16_t length = static_cast<uint16_t>(header.size());
    out.put(static_cast<char>(length & 0xff));
    out.put(static_cast<char>(length >> 8));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

// The separator goes before each element but the first, so an empty vector gives [].
std::string json_ints(const std::vector<int32_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(values[i]);
    }
    return out + "]";
}

// Keeps the file's own rate and channels. Mixing down and resampling are left to the code that
// takes the request, in both modes of main.
rt::AudioBuffer read_audio(const std::filesystem::path& path) {
    const auto wav = engine::audio::read_wav_file(path);
    rt::AudioBuffer audio;
    audio.sample_rate = wav.sample_rate;
    audio.channels = wav.channels;
    audio.samples = wav.samples;
    return audio;
}

}  // namespace

// Returns 0 on success, 1 when loading or running throws, and 2 for an unknown argument. Option
// values are passed on as text and are interpreted later by the option readers.
int main(int argc, char** argv) {
    std::filesystem::path model, wav, out;
    rt::SessionOptions session_options;
    rt::OptionMap request_options;
    bool through_session = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and advances it, so the loop does not treat the value as the
        // next argument.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value after " + arg);
            }
            return argv[++i];
        };
        if (arg == "--model") {
            model = next();
        } else if (arg == "--wav") {
            wav = next();
        } else if (arg == "--out") {
            out = next();
        } else if (arg == "--weight-type") {
            session_options.values["sense_asr.weight_type"] = next();
        } else if (arg == "--vad-model") {
            session_options.values["sense_asr.vad_model_path"] = next();
        } else if (arg == "--threads") {
            session_options.threads = std::stoi(next());
        } else if (arg == "--language") {
            request_options["language"] = next();
        } else if (arg == "--enable-itn") {
            request_options["enable_itn"] = next();
        } else if (arg == "--keep-tags") {
            request_options["keep_tags"] = next();
        } else if (arg == "--session") {
            through_session = true;
        } else if (arg == "--option") {
            const std::string pair = next();
            const size_t eq = pair.find('=');
            // Splits at the first '=', so k=a=b gives the value a=b. Without '=' the whole string
            // becomes the name, with an empty value.
            request_options[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        // Must come before the result stream is opened, because opening a file does not create its
        // folder.
        std::filesystem::create_directories(out);
        rt::TaskRequest request;
        request.audio_input = read_audio(wav);
        request.options = request_options;
        std::ofstream result(out / "result.json");
        if (through_session) {
            rt::ModelLoadRequest load;
            load.model_path = model;
            load.family = "sense_asr";
            const auto loaded = sa::make_sense_asr_loader()->load(load);
            auto session = loaded->create_session({rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, session_options);
            // The session has to be prepared, with the audio layout of this request, before run()
            // accepts it.
            session->prepare(rt::make_prepare_request(request));
            // A cast to a reference throws std::bad_cast if the session has no offline interface,
            // and the handler below reports it.
            const rt::TaskResult transcript = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session).run(request);
            result << "{\"text\": " << engine::io::json::json_string_literal(transcript.text->text)
                   << ", \"language\": " << engine::io::json::json_string_literal(transcript.text->language) << "}\n";
            return 0;
        }
        const auto assets = sa::load_sense_asr_assets(model);
        // From here the stages are called one by one and the whole recording goes through the
        // encoder as a single piece, so its length is bounded by the encoder's positions.
        const sa::SenseDecodeRequest decode = sa::build_sense_decode_request(request);
        // Declared before the encoder that is built on it, and so destroyed after it.
        const rt::SessionBackend backend(session_options);
        sa::SenseVoiceEncoderRuntime encoder(assets, backend, 1ull << 30,
                                             sa::read_sense_asr_weight_type(session_options));
        // The front end could resample by itself, but takes one channel; mixing and resampling
        // here means it gets 16 kHz input and the rate passed below is the true one.
        const std::vector<float> mono = engine::audio::mono_audio_at_rate(decode.audio, 16000);
        const sa::SenseVoiceMatrix features = sa::compute_sense_voice_features(assets->config.frontend, mono, 16000);
        const std::vector<int32_t> prompt = sa::sense_asr_query_prompt(
            assets->config.query_tokens, decode.language,
            decode.enable_itn ? sa::InverseTextNormalization::on : sa::InverseTextNormalization::off);
        // Must precede encode(): the query tokens take positions of their own beside the feature
        // rows, so the logits have q + T rows, for example 4 + 17 = 21 for one second.
        encoder.set_query_tokens(prompt);
        const sa::SenseVoiceMatrix logits = encoder.encode(features);
        // CTC needs the blank id to tell a held token from a repeated one: a a gives one a, while
        // a blank a gives two.
        const std::vector<int32_t> ids = sa::greedy_ctc_decode(logits, assets->config.encoder.blank_id);
        const sa::DecodedText text = sa::sense_asr_ids_to_text(ids, assets->config.vocab,
                                                               decode.keep_tags ? sa::KeepTags::on : sa::KeepTags::off);
        // The arrays are written after the last stage has succeeded, so an error earlier in the
        // chain leaves none behind.
        write_npy(out / "features.npy", features.values, features.rows, features.cols);
        write_npy(out / "logits.npy", logits.values, logits.rows, logits.cols);
        result << "{\"text\": " << engine::io::json::json_string_literal(text.text) << ", \"language\": " << engine::io::json::json_string_literal(text.language)
               << ", \"query_tokens\": " << json_ints(prompt) << ", \"ids\": " << json_ints(ids) << "}\n";
    } catch (const std::exception& error) {
        std::cerr << "sense_asr_probe: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
