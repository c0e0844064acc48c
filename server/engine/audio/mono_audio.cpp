// Downmixing and rate conversion for callers that want mono audio at one fixed rate.
#include "engine/audio/mono_audio.h"

#include <stdexcept>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/wav_reader.h"

namespace engine::audio {

// Averages the channels of interleaved audio, then changes the rate, so that just one channel has
// to be interpolated. The raw-sample and WAV entry points fill an AudioBuffer and pass it to the
// buffer overload, which checks the rates, downmixes and calls the resampler if they differ.
// Results are new vectors and the caller's samples stay unchanged.
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, int32_t channels) {
    if (channels < 1) throw std::runtime_error("audio channel count must be positive");
    // Five samples in stereo leave half a frame and are refused; empty input passes and gives
    // empty output.
    if (interleaved.size() % static_cast<size_t>(channels) != 0) {
        throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
    }
    if (channels == 1) return interleaved;
    const size_t n_frames = interleaved.size() / static_cast<size_t>(channels);
    const float divisor = static_cast<float>(channels);
    std::vector<float> mono(n_frames);
    for (size_t i = 0; i < n_frames; ++i) {
        const float* frame = interleaved.data() + i * static_cast<size_t>(channels);
        float sum = 0.0f;
        for (int32_t c = 0; c < channels; ++c) sum += frame[c];
        // A stereo frame of 0.5 and -0.25 becomes 0.125; nothing is clamped.
        mono[i] = sum / divisor;
    }
    return mono;
}

std::vector<float> mono_audio_at_rate(const runtime::AudioBuffer& audio, int32_t target_rate_hz) {
    if (target_rate_hz < 1 || audio.sample_rate < 1) throw std::runtime_error("audio sample rates must be positive");
    std::vector<float> mono = downmix_to_mono(audio.samples, audio.channels);
    // Returning here avoids the extra copy the resampler makes for equal rates.
    if (audio.sample_rate == target_rate_hz) return mono;
    return resample_linear_mono(mono, audio.sample_rate, target_rate_hz);
}

std::vector<float> mono_audio_at_rate(const std::vector<float>& interleaved, int32_t sample_rate_hz, int32_t channels,
                                      int32_t target_rate_hz) {
    runtime::AudioBuffer audio;
    audio.sample_rate = sample_rate_hz;
    audio.channels = channels;
    // Copies the whole input, which a caller already holding an AudioBuffer avoids by using the
    // other overload.
    audio.samples = interleaved;
    return mono_audio_at_rate(audio, target_rate_hz);
}

std::vector<float> load_wav_mono_at_rate(const std::filesystem::path& path, int32_t target_rate_hz) {
    WavAudio wav = read_wav_file(path);
    runtime::AudioBuffer audio;
    audio.sample_rate = wav.sample_rate;
    audio.channels = wav.channels;
    audio.samples = std::move(wav.samples);
    return mono_audio_at_rate(audio, target_rate_hz);
}

}  // namespace engine::audio
