// Framing, windowing and one batched FFT; the transform's frame-major result is turned bin-major at the end.
#include "engine/audio/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "engine/audio/real_fft.h"

namespace engine::audio {
namespace {

// Mirrors an index about the first and last sample without repeating them. Mirroring about both ends
// repeats with period 2 * (length - 1), so one remainder does what folding again and again would.
int64_t reflect_index(int64_t index, int64_t length) {
    // The period is 0 for a one-sample signal, and the remainder below would then divide by zero,
    // so callers need length >= 2 or an index inside the signal. check_and_measure enforces this
    // before stft gets here.
    const int64_t period = 2 * (length - 1);
    int64_t folded = index % period;
    // The C++ remainder takes the sign of the dividend, so a negative index has to be lifted into
    // 0..period - 1 first. With length 4 the period is 6: index -1 becomes 5 and then 6 - 5 = 1,
    // while index 4 stays 4 and becomes 2.
    if (folded < 0) folded += period;
    return folded < length ? folded : period - folded;
}

// Sizes derived once from the checked arguments, so that stft and the one-sample check agree on
// where each frame lies.
struct FrameGeometry {
    int64_t pad = 0;
    int64_t frames = 0;
    int64_t window_offset = 0;
    int64_t bins = 0;
};

// Validates everything stft later relies on for its pointer arithmetic, then derives the layout.
// The order of the checks decides which message a caller sees when several arguments are wrong.
FrameGeometry check_and_measure(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                int64_t length, const StftConfig& config) {
    // batch < 1 comes first because it guards the divisions after it. Testing quotient and
    // remainder avoids forming batch * length, which could overflow.
    if (batch < 1 || length < 1 || static_cast<int64_t>(samples.size()) / batch != length ||
        static_cast<int64_t>(samples.size()) % batch != 0 || static_cast<int64_t>(window.size()) != config.win_length) {
        throw std::runtime_error("STFT input size mismatch");
    }
    if (config.n_fft < 1 || config.hop_length < 1 || config.win_length < 1) {
        throw std::runtime_error("STFT config values must be positive");
    }
    if (config.win_length > config.n_fft) throw std::runtime_error("STFT window length must not exceed n_fft");
    FrameGeometry geometry;
    geometry.pad = config.center ? config.n_fft / 2 : 0;
    // For example, a centred signal of 16000 samples with n_fft 400 and hop 160 has pad 200, which
    // gives 16000 / 160 + 1 = 101 frames.
    geometry.frames = std::max<int64_t>(0, (length + 2 * geometry.pad - config.n_fft) / config.hop_length + 1);
    // An odd difference puts the extra zero after the window: n_fft 8 with a window of 5 leaves
    // one zero before it and two behind.
    geometry.window_offset = (config.n_fft - config.win_length) / 2;
    geometry.bins = config.n_fft / 2 + 1;
    // A single sample cannot be mirrored, but it is accepted as long as no window position falls
    // outside the signal. These bounds are the lowest and highest index the framing loop in stft
    // will read.
    if (config.pad_mode == StftPadMode::reflect && length < 2 && geometry.frames > 0) {
        const int64_t first = geometry.window_offset - geometry.pad;
        const int64_t last = (geometry.frames - 1) * config.hop_length + first + config.win_length - 1;
        if (first < 0 || last >= length) throw std::runtime_error("STFT reflect padding requires at least two samples");
    }
    return geometry;
}

}  // namespace

FeatureTensor stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch, int64_t length,
                   const StftConfig& config, int32_t thread_count) {
    const FrameGeometry g = check_and_measure(samples, window, batch, length, config);
    const int64_t n_fft = config.n_fft;
    // With 0 frames the buffers are empty and the loops do nothing, but the result still carries
    // its four sizes.
    const int64_t rows = batch * g.frames;

    // [batch, frames, n_fft] windowed frames, zero outside the window.
    std::vector<float> framed(static_cast<size_t>(rows * n_fft), 0.0f);
    for (int64_t b = 0; b < batch; ++b) {
        const float* signal = samples.data() + b * length;
        for (int64_t f = 0; f < g.frames; ++f) {
            // The row pointer skips the leading zeros; positions around the window keep the 0 from
            // the initialisation.
            float* row = framed.data() + (b * g.frames + f) * n_fft + g.window_offset;
            // Negative for the first frames of a centred signal: with n_fft and window 400, frame
            // 0 starts at -200.
            const int64_t first = f * config.hop_length + g.window_offset - g.pad;
            for (int64_t j = 0; j < config.win_length; ++j) {
                int64_t i = first + j;
                float sample = 0.0f;
                if (i >= 0 && i < length) {
                    sample = signal[i];
                } else if (config.pad_mode == StftPadMode::reflect) {
                    sample = signal[reflect_index(i, length)];
                }
                row[j] = sample * window[static_cast<size_t>(j)];
            }
        }
    }

    std::vector<std::complex<float>> spectrum(static_cast<size_t>(rows * g.bins));
    forward_real_fft_rows(framed, spectrum, rows, n_fft, thread_count);

    FeatureTensor result;
    result.shape = {batch, g.bins, g.frames, 2};
    result.values.resize(static_cast<size_t>(batch * g.bins * g.frames * 2));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t f = 0; f < g.frames; ++f) {
            const std::complex<float>* bins = spectrum.data() + (b * g.frames + f) * g.bins;
            for (int64_t k = 0; k < g.bins; ++k) {
                // The source is ordered batch, frame, bin and the target batch, bin, frame, with
                // two floats per value. With 4 frames, bin 1 of frame 2 in the first signal lands
                // at (1 * 4 + 2) * 2 = 12.
                float* out = result.values.data() + ((b * g.bins + k) * g.frames + f) * 2;
                out[0] = bins[k].real();
                out[1] = bins[k].imag();
            }
        }
    }
    return result;
}

// Runs the full stft and folds each pair of real and imaginary part into one value. The order of
// the bins is unchanged, so dropping the last dimension of the shape is enough.
FeatureTensor stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                             int64_t length, const StftConfig& config, int32_t thread_count) {
    const FeatureTensor complex_bins = stft(samples, window, batch, length, config, thread_count);
    FeatureTensor result;
    result.shape = {complex_bins.shape[0], complex_bins.shape[1], complex_bins.shape[2]};
    result.values.resize(complex_bins.values.size() / 2);
    for (size_t i = 0; i < result.values.size(); ++i) {
        const float re = complex_bins.values[2 * i];
        const float im = complex_bins.values[2 * i + 1];
        result.values[i] = std::sqrt(re * re + im * im);
    }
    return result;
}

}  // namespace engine::audio
