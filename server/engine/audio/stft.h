// Short-time Fourier transform of batches of float signals on the CPU, and its magnitude.
//
// Each frame holds n_fft samples with the window centred in it; the n_fft - win_length positions
// around the window are zero. With `center`, n_fft / 2 samples are added on both sides of the signal,
// so that frame f is centred on sample f * hop_length.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/feature_tensor.h"

namespace engine::audio {

// How samples outside the signal are taken. Any value other than `reflect` pads with zeros.
enum class StftPadMode : int32_t { reflect = 0, constant = 1 };

struct StftConfig {
    int64_t n_fft = 0;       // FFT length N; N / 2 + 1 bins
    int64_t hop_length = 0;  // samples between frame starts
    int64_t win_length = 0;  // window length W, 1..N
    bool center = false;
    StftPadMode pad_mode = StftPadMode::reflect;
};

// `samples` holds `batch` signals of `length` samples, one after the other; `window` holds W weights.
// Returns shape [batch, N / 2 + 1, frames, 2]: real and imaginary part of each bin of each frame.
// frames = (length + 2 * pad - N) / hop_length + 1 with pad = N / 2 when centred, else 0; when that is
// below 1 the result has 0 frames.
// Reflection mirrors indices about the end samples without repeating them (-1 reads 1), as often as
// needed; it needs a signal of at least two samples.
// thread_count: as forward_real_fft_rows (0 lets the FFT choose).
// Throws std::runtime_error: "STFT input size mismatch" (sample count not batch * length, window not W
// weights, batch or length below 1), "STFT config values must be positive",
// "STFT window length must not exceed n_fft", "STFT reflect padding requires at least two samples".
FeatureTensor stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch, int64_t length,
                   const StftConfig& config, int32_t thread_count);

// As stft, with sqrtf(re^2 + im^2) of each bin: shape [batch, N / 2 + 1, frames].
FeatureTensor stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                             int64_t length, const StftConfig& config, int32_t thread_count);

}  // namespace engine::audio
