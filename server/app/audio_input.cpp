// Audio input. WAV recordings become sources checked from their headers; the PCM reader keeps one byte
// buffer for the whole stream and converts into the caller's vector, so a long live stream allocates
// only when a larger chunk is asked for.
#include "app/audio_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/audio/wav_reader.h"
#include "engine/audio/wav_source.h"
#include "engine/core/checked_size.h"

namespace quorvel::server {
namespace {

using engine::runtime::AudioSource;
using engine::runtime::RequestRefusal;

constexpr std::size_t kFormatHeadBytes = 12;
// Frames read at once when float data is checked.
constexpr int64_t kFiniteCheckFrames = 65536;

// An ID3v2 tag (versions 2.2 to 2.4) or the header of an MPEG audio frame: sync bits, and version,
// layer, bit rate and sample rate fields that are not reserved. Bytes that merely begin with 0xFF are not
// enough: the message would then blame MP3 for any binary file.
bool is_mp3(std::string_view head) {
    const auto byte = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0; };
    if (head.starts_with("ID3")) {
        return head.size() >= 5 && byte(3) >= 2 && byte(3) <= 4 && byte(4) != 0xFF;
    }
    if (head.size() < 3 || byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) {
        return false;
    }
    const int version = (byte(1) >> 3) & 3;
    const int layer = (byte(1) >> 1) & 3;
    const int bit_rate = byte(2) >> 4;
    const int sample_rate = (byte(2) >> 2) & 3;
    return version != 1 && layer != 0 && bit_rate != 15 && sample_rate != 3;
}

// People send what their recorder made; naming the format they sent says more than "invalid WAV
// RIFF header" does.
void refuse_other_formats(std::string_view head) {
    const std::string_view format = sniff_audio_format(head);
    if (format == "WAV") {
        return;
    }
    if (format.empty()) {
        throw RequestRefusal("only WAV audio is accepted; this is not a WAV file");
    }
    throw RequestRefusal("only WAV audio is accepted; this is " + std::string(format) + " audio");
}

// The file, opened only when it is a regular one, after its first bytes have said it is WAV.
std::ifstream open_wav_file(const std::filesystem::path& path) {
    std::ifstream file = engine::audio::open_wav_input_file(path);
    char head[kFormatHeadBytes] = {};
    file.read(head, sizeof(head));
    refuse_other_formats(std::string_view(head, static_cast<std::size_t>(file.gcount())));
    file.clear();
    file.seekg(0);
    return file;
}

// A rate outside the range is the request's fault: at 1 Hz a small file would resample to hours.
void refuse_sample_rate(int32_t rate) {
    if (rate < kMinAudioSampleRateHz || rate > kMaxAudioSampleRateHz) {
        throw RequestRefusal("WAV sample rate must be between " + std::to_string(kMinAudioSampleRateHz) + " and " +
                             std::to_string(kMaxAudioSampleRateHz) + " Hz: " + std::to_string(rate));
    }
}

// Float data may hold NaN or infinities, which no model can use: they would spread through every frame
// computed from them. Integer data cannot.
bool all_finite(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); });
}

engine::runtime::AudioBuffer to_audio_buffer(engine::audio::WavAudio wav) {
    refuse_sample_rate(wav.sample_rate);
    // The reader keeps a trailing partial frame; left in, it would fail later as the server's fault
    // when the channels are mixed down, though the recording the client sent is what is wrong.
    engine::runtime::as_request_refusal(
        [&] { engine::audio::require_whole_wav_frames(static_cast<int64_t>(wav.samples.size()), wav.channels); });
    if (!all_finite(wav.samples)) {
        throw RequestRefusal("WAV holds samples that are not finite numbers");
    }
    engine::runtime::AudioBuffer buffer;
    buffer.sample_rate = wav.sample_rate;
    buffer.channels = wav.channels;
    buffer.samples = std::move(wav.samples);
    return buffer;
}

// A length in seconds rounded up to the hundredth, without the zeros a whole number would end in: rounding
// up keeps a recording just past the limit from being reported as lasting the limit itself.
std::string seconds_rounded_up(int64_t frames, int32_t rate) {
    const int64_t hundredths = frames % rate * 100;
    int64_t fraction = hundredths / rate + (hundredths % rate != 0 ? 1 : 0);
    int64_t whole = frames / rate;
    if (fraction == 100) {
        ++whole;
        fraction = 0;
    }
    std::string text = std::to_string(whole);
    if (fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) {
            text += static_cast<char>('0' + fraction % 10);
        }
    }
    return text;
}

// The checks that need the header only, before any sample is decoded.
std::shared_ptr<const AudioSource> checked_source(std::shared_ptr<const engine::audio::WavSource> source,
                                                  const AudioInputLimits& limits) {
    const int32_t rate = source->sample_rate();
    refuse_sample_rate(rate);
    const int64_t frames = source->frame_count();
    const std::optional<uint64_t> limit_frames =
        engine::core::checked_mul(limits.max_duration_sec, static_cast<uint64_t>(rate));
    if (limits.max_duration_sec > 0 && limit_frames && static_cast<uint64_t>(frames) > *limit_frames) {
        throw RequestRefusal("recording lasts " + seconds_rounded_up(frames, rate) +
                             " s, longer than the server takes (max_audio_duration_sec = " +
                             std::to_string(limits.max_duration_sec) + ")");
    }
    if (source->layout().encoding == engine::audio::WavEncoding::float32) {
        std::vector<float> block;
        for (int64_t start = 0; start < frames; start += kFiniteCheckFrames) {
            source->read_frames(start, std::min(frames, start + kFiniteCheckFrames), block);
            if (!all_finite(block)) {
                throw RequestRefusal("WAV holds samples that are not finite numbers");
            }
        }
    }
    return source;
}

}  // namespace

std::string_view sniff_audio_format(std::string_view head) {
    if (head.size() >= kFormatHeadBytes && head.substr(8, 4) == "WAVE") {
        return "WAV";
    }
    if (head.starts_with("fLaC")) {
        return "FLAC";
    }
    if (is_mp3(head)) {
        return "MP3";
    }
    if (head.starts_with("OggS")) {
        return "Ogg";
    }
    if (head.size() >= 8 && head.substr(4, 4) == "ftyp") {
        return "MP4/M4A";
    }
    if (head.starts_with("\x1A\x45\xDF\xA3")) {
        return "WebM/Matroska";
    }
    return {};
}

std::shared_ptr<const AudioSource> open_audio_file(const std::filesystem::path& path, const AudioInputLimits& limits) {
    return checked_source(engine::audio::open_wav_file_source(open_wav_file(path)), limits);
}

std::shared_ptr<const AudioSource> open_audio_bytes(const void* data, std::size_t size,
                                                    const AudioInputLimits& limits) {
    refuse_other_formats(std::string_view(static_cast<const char*>(data), std::min(size, kFormatHeadBytes)));
    return checked_source(engine::audio::open_wav_bytes_source(data, size), limits);
}

std::shared_ptr<const AudioSource> source_keeping(std::shared_ptr<const AudioSource> source,
                                                  std::shared_ptr<const void> owner) {
    struct Held {
        std::shared_ptr<const AudioSource> source;
        std::shared_ptr<const void> owner;
    };
    const auto held = std::make_shared<const Held>(Held{std::move(source), std::move(owner)});
    return std::shared_ptr<const AudioSource>(held, held->source.get());
}

engine::runtime::AudioBuffer load_audio_file(const std::filesystem::path& path) {
    std::ifstream file = open_wav_file(path);
    return to_audio_buffer(engine::audio::read_wav_stream(file));
}

engine::runtime::AudioBuffer load_audio_bytes(const void* data, std::size_t size) {
    refuse_other_formats(std::string_view(static_cast<const char*>(data), std::min(size, kFormatHeadBytes)));
    return to_audio_buffer(engine::audio::read_wav_bytes(data, size));
}

}  // namespace quorvel::server

namespace quorvel::app {
namespace {

struct PcmReaderState {
    std::istream* input = nullptr;
    PcmSampleFormat sample_format = PcmSampleFormat::s16le;
    std::size_t bytes_per_sample = 0;
    std::size_t frame_bytes = 0;
    std::vector<char> bytes;
};

void convert_samples(const PcmReaderState& state, std::size_t usable_bytes, std::vector<float>& samples) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(state.bytes.data());
    samples.resize(usable_bytes / state.bytes_per_sample);
    if (state.sample_format == PcmSampleFormat::s16le) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto value = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            samples[i] = static_cast<float>(value) / 32768.0f;
        }
    } else if (!samples.empty()) {
        // An empty vector may hold no buffer, and memcpy forbids a null target even for no bytes.
        std::memcpy(samples.data(), bytes, samples.size() * sizeof(float));
        if (!server::all_finite(samples)) {
            throw engine::runtime::RequestRefusal("raw PCM holds samples that are not finite numbers");
        }
    }
}

bool read_pcm(PcmReaderState& state, int64_t max_samples, std::vector<float>& samples) {
    if (max_samples < 1) {
        throw std::runtime_error("raw PCM read requires a positive sample count");
    }
    const std::size_t wanted = static_cast<std::size_t>(max_samples) * state.bytes_per_sample;
    state.bytes.resize(wanted);
    state.input->read(state.bytes.data(), static_cast<std::streamsize>(wanted));
    const auto got = static_cast<std::size_t>(state.input->gcount());
    // Bytes of an unfinished frame are dropped: no frame is ever split between two reads.
    convert_samples(state, got - got % state.frame_bytes, samples);
    return got == wanted;
}

}  // namespace

PcmSampleFormat parse_pcm_sample_format(std::string_view text) {
    if (text == "s16le") {
        return PcmSampleFormat::s16le;
    }
    if (text == "f32le") {
        return PcmSampleFormat::f32le;
    }
    throw std::runtime_error("unsupported raw PCM sample format '" + std::string(text) + "' (expected s16le or f32le)");
}

AudioChunkStream make_pcm_chunk_stream(std::istream& input, AudioStreamFormat format, PcmSampleFormat sample_format) {
    if (format.sample_rate < 1 || format.channels < 1) {
        throw std::runtime_error("raw PCM input requires a positive sample rate and channel count");
    }
    auto state = std::make_shared<PcmReaderState>();
    state->input = &input;
    state->sample_format = sample_format;
    state->bytes_per_sample = sample_format == PcmSampleFormat::s16le ? 2 : 4;
    state->frame_bytes = state->bytes_per_sample * static_cast<std::size_t>(format.channels);
    AudioChunkStream stream;
    stream.format = format;
    stream.read = [state](int64_t max_samples, std::vector<float>& samples) {
        return read_pcm(*state, max_samples, samples);
    };
    return stream;
}

}  // namespace quorvel::app
