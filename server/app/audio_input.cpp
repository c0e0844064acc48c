// Audio input. The PCM reader keeps one byte buffer for the whole stream and converts into the
// caller's vector, so a long live stream allocates only when a larger chunk is asked for.
#include "app/audio_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/audio/wav_reader.h"

namespace quorvel::server {
namespace {

engine::runtime::AudioBuffer to_audio_buffer(engine::audio::WavAudio wav) {
    if (wav.sample_rate < kMinAudioSampleRateHz || wav.sample_rate > kMaxAudioSampleRateHz) {
        throw engine::runtime::RequestRefusal(
            "WAV sample rate must be between " + std::to_string(kMinAudioSampleRateHz) + " and " +
            std::to_string(kMaxAudioSampleRateHz) + " Hz: " + std::to_string(wav.sample_rate));
    }
    // Float WAV data may hold NaN or infinities, which no model can use: they would spread through every
    // frame computed from them.
    if (!std::all_of(wav.samples.begin(), wav.samples.end(), [](float sample) { return std::isfinite(sample); })) {
        throw engine::runtime::RequestRefusal("WAV holds samples that are not finite numbers");
    }
    engine::runtime::AudioBuffer buffer;
    buffer.sample_rate = wav.sample_rate;
    buffer.channels = wav.channels;
    buffer.samples = std::move(wav.samples);
    return buffer;
}

// People send what their recorder made; naming the format they sent says more than "invalid WAV
// RIFF header" does.
void refuse_other_audio_formats(std::string_view head) {
    const auto byte = [&](std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0; };
    std::string_view format;
    if (head.starts_with("fLaC")) {
        format = "FLAC";
    } else if (head.starts_with("ID3") || (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0)) {
        format = "MP3";
    } else if (head.starts_with("OggS")) {
        format = "Ogg";
    } else if (head.size() >= 8 && head.substr(4, 4) == "ftyp") {
        format = "MP4/M4A";
    } else if (head.starts_with("\x1A\x45\xDF\xA3")) {
        format = "WebM/Matroska";
    }
    if (!format.empty()) {
        throw engine::runtime::RequestRefusal("only WAV audio is accepted; this is " + std::string(format) + " audio");
    }
}

constexpr std::size_t kFormatHeadBytes = 12;

}  // namespace

engine::runtime::AudioBuffer load_audio_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char head[kFormatHeadBytes] = {};
    file.read(head, sizeof(head));
    refuse_other_audio_formats(std::string_view(head, static_cast<std::size_t>(file.gcount())));
    return to_audio_buffer(engine::audio::read_wav_file(path));
}

engine::runtime::AudioBuffer load_audio_bytes(const void* data, std::size_t size) {
    refuse_other_audio_formats(std::string_view(static_cast<const char*>(data), std::min(size, kFormatHeadBytes)));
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
    } else {
        std::memcpy(samples.data(), bytes, samples.size() * sizeof(float));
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
