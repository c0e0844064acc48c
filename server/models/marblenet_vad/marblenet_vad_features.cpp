// Log-mel features of one recording for the MarbleNet encoder.
#include "models/marblenet_vad/marblenet_vad_features.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/mono_audio.h"
#include "engine/audio/stft.h"
#include "engine/core/log.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"

namespace engine::models::marblenet_vad {
namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<float> extract_marblenet_features(const MarbleNetWeights& weights, const runtime::AudioBuffer& audio) {
    const std::vector<float> waveform = audio::mono_audio_at_rate(audio, static_cast<int32_t>(weights.sample_rate));
    const auto features_start = std::chrono::steady_clock::now();
    if (waveform.empty()) {
        throw std::runtime_error("waveform is empty");
    }
    if (static_cast<int64_t>(weights.window_values.size()) != weights.win_length) {
        throw std::runtime_error("unexpected window size in checkpoint");
    }
    const int64_t n_bins = weights.n_fft / 2 + 1;
    if (static_cast<int64_t>(weights.filterbank_values.size()) != n_bins * weights.n_mels) {
        throw std::runtime_error("unexpected mel filterbank size in checkpoint");
    }

    audio::StftConfig stft_config;
    stft_config.n_fft = weights.n_fft;
    stft_config.hop_length = weights.hop_length;
    stft_config.win_length = static_cast<int64_t>(weights.window_values.size());
    stft_config.center = true;
    stft_config.pad_mode = audio::StftPadMode::constant;
    const auto stft_start = std::chrono::steady_clock::now();
    // [1, n_bins, frames]
    const audio::FeatureTensor magnitude = audio::stft_magnitude(waveform, weights.window_values, 1,
                                                                 static_cast<int64_t>(waveform.size()), stft_config, 0);
    core::log_timing("audio.stft_ms", elapsed_ms(stft_start));

    const audio::SparseMelFilterbank filterbank(
        audio::FeatureTensor{weights.filterbank_values, {weights.n_mels, n_bins}});
    const int64_t frames = magnitude.shape.at(2);
    // [1, n_mels, frames]
    audio::FeatureTensor mel = filterbank.apply(magnitude.values, 1, n_bins, frames, frames);
    for (float& value : mel.values) {
        value = std::log(value + kLogGuard);
    }
    if (mel.shape.size() != 3 || mel.shape[0] != 1) {
        throw std::runtime_error("expected single-batch audio feature tensor");
    }

    const int64_t n_mels = mel.shape[1];
    int64_t padded_frames = frames;
    if (weights.pad_to >= 2 && frames % weights.pad_to != 0) {
        padded_frames = (frames / weights.pad_to + 1) * weights.pad_to;
    }
    // Padding frames hold 0.0 rather than log(guard): the padding is a frame count adjustment, not audio.
    std::vector<float> output(static_cast<size_t>(padded_frames * n_mels), 0.0f);
    for (int64_t m = 0; m < n_mels; ++m) {
        for (int64_t t = 0; t < frames; ++t) {
            output[static_cast<size_t>(t * n_mels + m)] = mel.values[static_cast<size_t>(m * frames + t)];
        }
    }
    core::log_timing("marblenet.features_ms", elapsed_ms(features_start));
    return output;
}

}  // namespace engine::models::marblenet_vad
