// Log-mel features of one recording for the MarbleNet encoder.
#include "models/marblenet_vad/marblenet_vad_features.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/mono_audio.h"
#include "engine/audio/stft.h"
#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"

namespace engine::models::marblenet_vad {
namespace {

// Feature frames whose spectrum is held at once (about 41 s of audio at a 10 ms hop).
constexpr int64_t kFeatureBlockFrames = 4096;

using core::elapsed_ms;

}  // namespace

std::vector<float> extract_marblenet_features(const MarbleNetWeights& weights, const runtime::AudioBuffer& audio) {
    const std::vector<float> waveform = audio::mono_audio_at_rate(audio, static_cast<int32_t>(weights.sample_rate));
    const auto features_start = std::chrono::steady_clock::now();
    // Nothing to classify, also where a sample or two at a higher rate convert to none at 16 kHz.
    if (waveform.empty()) {
        throw runtime::RequestRefusal("MarbleNet VAD audio is too short to classify: " +
                                      std::to_string(audio.frame_count()) + " samples");
    }
    if (static_cast<int64_t>(weights.window_values.size()) != weights.win_length) {
        throw std::runtime_error("unexpected window size in checkpoint");
    }
    const int64_t n_bins = weights.n_fft / 2 + 1;
    if (static_cast<int64_t>(weights.filterbank_values.size()) != n_bins * weights.n_mels) {
        throw std::runtime_error("unexpected mel filterbank size in checkpoint");
    }

    // The centred STFT is taken a block of frames at a time: frame f covers the samples from
    // f * hop - n_fft / 2 on, zeros outside the signal, exactly as one transform of the whole padded
    // signal would; only a block's spectrum is ever held, not the recording's.
    audio::StftConfig stft_config;
    stft_config.n_fft = weights.n_fft;
    stft_config.hop_length = weights.hop_length;
    stft_config.win_length = static_cast<int64_t>(weights.window_values.size());
    stft_config.center = false;
    const audio::SparseMelFilterbank filterbank(
        audio::FeatureTensor{weights.filterbank_values, {weights.n_mels, n_bins}});
    const int64_t n_mels = weights.n_mels;
    const auto length = static_cast<int64_t>(waveform.size());
    const int64_t pad = weights.n_fft / 2;
    const int64_t frames = (length + 2 * pad - weights.n_fft) / weights.hop_length + 1;
    int64_t padded_frames = frames;
    if (weights.pad_to >= 2 && frames % weights.pad_to != 0) {
        padded_frames = (frames / weights.pad_to + 1) * weights.pad_to;
    }
    // Padding frames hold 0.0 rather than log(guard): the padding is a frame count adjustment, not audio.
    std::vector<float> output(static_cast<size_t>(padded_frames * n_mels), 0.0f);
    std::vector<float> block;
    double stft_ms = 0.0;
    for (int64_t first = 0; first < frames; first += kFeatureBlockFrames) {
        const int64_t count = std::min(kFeatureBlockFrames, frames - first);
        const int64_t start = first * weights.hop_length - pad;
        block.assign(static_cast<size_t>((count - 1) * weights.hop_length + weights.n_fft), 0.0f);
        const int64_t from = std::max<int64_t>(start, 0);
        const int64_t to = std::min<int64_t>(start + static_cast<int64_t>(block.size()), length);
        if (to > from) {
            std::copy(waveform.begin() + from, waveform.begin() + to, block.begin() + (from - start));
        }
        const auto stft_start = std::chrono::steady_clock::now();
        // [1, n_bins, count]
        const audio::FeatureTensor magnitude = audio::stft_magnitude(
            block, weights.window_values, 1, static_cast<int64_t>(block.size()), stft_config, 0);
        stft_ms += elapsed_ms(stft_start);
        // [1, n_mels, count]
        const audio::FeatureTensor mel = filterbank.apply(magnitude.values, 1, n_bins, count, count);
        if (mel.shape.size() != 3 || mel.shape[0] != 1 || mel.shape[1] != n_mels) {
            throw std::runtime_error("expected single-batch audio feature tensor");
        }
        for (int64_t m = 0; m < n_mels; ++m) {
            for (int64_t t = 0; t < count; ++t) {
                output[static_cast<size_t>((first + t) * n_mels + m)] =
                    std::log(mel.values[static_cast<size_t>(m * count + t)] + kLogGuard);
            }
        }
    }
    core::log_timing("audio.stft_ms", stft_ms);
    core::log_timing("marblenet.features_ms", elapsed_ms(features_start));
    return output;
}

}  // namespace engine::models::marblenet_vad
