// Frames are prepared, transformed and filtered a block at a time in cache-sized buffers, and each LFR
// row is written as soon as the log-mel rows it stacks exist; apart from the result, no buffer grows
// with the input. Each mel filter is applied over its non-zero band only: the weights outside it are
// exactly zero, so skipping them leaves every float sum, taken in bin order, unchanged.
#include "engine/audio/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/audio/real_fft.h"

namespace engine::audio {
namespace {

constexpr double kMaxSampleCount = 2147483647.0;
constexpr int64_t kMaxFrameCount = int64_t{1} << 31;
constexpr int64_t kMaxFftSize = int64_t{1} << 30;
constexpr float kInt16Scale = 32768.0f;
constexpr float kEnergyFloor = std::numeric_limits<float>::epsilon();  // 2^-23
// Let the FFT choose its thread count; blocks of kBlockSamples are too small for it to start workers.
constexpr int32_t kFftThreadsAuto = 0;
// Samples per block of frames (128 KiB of frames plus their spectra). Fresh multi-megabyte buffers
// can cost more to fault in than the whole computation, so frames are processed a block at a time.
constexpr int64_t kBlockSamples = int64_t{1} << 15;

int64_t checked_size(int64_t a, int64_t b, const char* label) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(std::string("Kaldi fbank size overflow: ") + label);
    return product;
}

struct FrameSettings {
    int32_t window_samples = 0;
    int32_t hop_samples = 0;
};

// The checks run in a fixed order and the first failing one is reported.
FrameSettings validate(const KaldiFbankConfig& config) {
    if (config.sample_rate <= 0) throw std::runtime_error("Kaldi fbank sample_rate must be > 0");
    if (config.num_mels <= 3) throw std::runtime_error("Kaldi fbank num_mels must be > 3");
    if (!std::isfinite(config.frame_length_ms) || !std::isfinite(config.frame_shift_ms) ||
        !(config.frame_length_ms > 0.0f) || !(config.frame_shift_ms > 0.0f)) {
        throw std::runtime_error("Kaldi fbank frame length and shift must be > 0");
    }
    if (config.lfr_m <= 0 || config.lfr_n <= 0) throw std::runtime_error("Kaldi fbank LFR factors must be > 0");
    if (!std::isfinite(config.preemphasis) || config.preemphasis < 0.0f || config.preemphasis > 1.0f) {
        throw std::runtime_error("Kaldi fbank preemphasis must be in [0, 1]");
    }
    const float nyquist = static_cast<float>(config.sample_rate) * 0.5f;
    const float high = config.high_freq > 0.0f ? config.high_freq : nyquist + config.high_freq;
    if (!std::isfinite(config.low_freq) || !std::isfinite(config.high_freq) || !std::isfinite(high) ||
        config.low_freq < 0.0f || !(config.low_freq < high) || high > nyquist) {
        throw std::runtime_error("Kaldi fbank frequency bounds are invalid");
    }
    if (config.num_mels > std::numeric_limits<int32_t>::max() / config.lfr_m) {
        throw std::runtime_error("Kaldi fbank feature dimension overflow");
    }
    const size_t dim = static_cast<size_t>(config.num_mels) * static_cast<size_t>(config.lfr_m);
    if (config.apply_cmvn &&
        (config.cmvn_shift.size() != dim || config.cmvn_scale.size() != config.cmvn_shift.size())) {
        throw std::runtime_error("Kaldi fbank CMVN vectors must match the LFR feature dimension");
    }
    const double window = config.sample_rate * static_cast<double>(config.frame_length_ms) / 1000.0;
    const double hop = config.sample_rate * static_cast<double>(config.frame_shift_ms) / 1000.0;
    if (window > kMaxSampleCount || hop > kMaxSampleCount) {
        throw std::runtime_error("Kaldi fbank frame settings exceed the supported sample count");
    }
    FrameSettings settings{static_cast<int32_t>(window), static_cast<int32_t>(hop)};
    if (settings.window_samples == 0 || settings.hop_samples == 0) {
        throw std::runtime_error("Kaldi fbank frame settings round to zero samples");
    }
    return settings;
}

std::vector<float> hamming_window(int32_t size) {
    if (size == 1) return {1.0f};
    std::vector<float> window(static_cast<size_t>(size));
    const double step = 2.0 * std::numbers::pi / (size - 1);
    for (int32_t i = 0; i < size; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.54 - 0.46 * std::cos(i * step));
    return window;
}

double mel_scale(double hz) {
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

// Triangular filters over bins 0..fft_size/2 - 1, equally spaced on the mel scale; the Nyquist bin keeps
// weight 0. Returned dense, [num_mels, n_bins] row-major, with each filter's band of non-zero weights.
struct MelFilters {
    std::vector<float> weights;
    std::vector<int64_t> band_start;
    std::vector<int64_t> band_end;
};

MelFilters mel_filters(const KaldiFbankConfig& config, int64_t fft_size, int64_t n_bins) {
    MelFilters filters;
    filters.weights.assign(static_cast<size_t>(checked_size(config.num_mels, n_bins, "mel filters")), 0.0f);
    filters.band_start.assign(static_cast<size_t>(config.num_mels), 0);
    filters.band_end.assign(static_cast<size_t>(config.num_mels), 0);
    const double high =
        config.high_freq > 0.0f ? static_cast<double>(config.high_freq) : config.high_freq + 0.5 * config.sample_rate;
    const double mel_low = mel_scale(config.low_freq);
    const double mel_high = mel_scale(high);
    const double delta = (mel_high - mel_low) / (config.num_mels + 1);
    const double bin_width_hz = static_cast<double>(config.sample_rate) / static_cast<double>(fft_size);
    for (int64_t m = 0; m < config.num_mels; ++m) {
        const double left = m * delta + mel_low;
        const double center = left + delta;
        const double right = center + delta;
        float* row = filters.weights.data() + m * n_bins;
        int64_t start = n_bins;
        int64_t end = 0;
        for (int64_t k = 0; k < fft_size / 2; ++k) {
            const double mel = mel_scale(k * bin_width_hz);
            const double weight =
                std::max(0.0, std::min((mel - left) / (center - left), (right - mel) / (right - center)));
            row[k] = static_cast<float>(weight);
            if (row[k] != 0.0f) {
                start = std::min(start, k);
                end = k + 1;
            }
        }
        filters.band_start[static_cast<size_t>(m)] = std::min(start, end);
        filters.band_end[static_cast<size_t>(m)] = end;
    }
    return filters;
}

// Scales, removes the mean, pre-emphasises and windows one frame in place.
void prepare_frame(float* frame, const float* source, int32_t size, float scale, const KaldiFbankConfig& config,
                   const std::vector<float>& window) {
    for (int32_t i = 0; i < size; ++i) frame[i] = source[i] * scale;
    if (config.remove_dc_offset) {
        double sum = 0.0;
        for (int32_t i = 0; i < size; ++i) sum += frame[i];
        const float mean = static_cast<float>(sum / size);
        for (int32_t i = 0; i < size; ++i) frame[i] -= mean;
    }
    if (config.preemphasis != 0.0f) {
        const float p = config.preemphasis;
        for (int32_t i = size - 1; i > 0; --i) frame[i] -= p * frame[i - 1];
        frame[0] = (1.0f - p) * frame[0];
    }
    for (int32_t i = 0; i < size; ++i) frame[i] *= window[static_cast<size_t>(i)];
}

}  // namespace

const std::vector<float>& kaldi_povey_window(int64_t size) {
    if (size < 1) throw std::runtime_error("Kaldi Povey window size must be positive");
    static std::mutex cache_mutex;
    static std::map<int64_t, std::vector<float>> cache;
    std::lock_guard lock(cache_mutex);
    auto found = cache.find(size);
    if (found != cache.end()) return found->second;
    std::vector<float> window(static_cast<size_t>(size), 1.0f);
    // The formula divides by size - 1; a one-sample window is the single weight 1, as for Hamming.
    if (size > 1) {
        const float denominator = static_cast<float>(size - 1);
        for (int64_t i = 0; i < size; ++i) {
            const float phase = static_cast<float>(i) * 6.2831855f / denominator;
            window[static_cast<size_t>(i)] = std::pow(0.5f - 0.5f * std::cos(phase), 0.85f);
        }
    }
    return cache.emplace(size, std::move(window)).first->second;
}

KaldiFbankFeatures compute_kaldi_fbank_lfr(const std::vector<float>& samples, const KaldiFbankConfig& config) {
    const FrameSettings settings = validate(config);
    KaldiFbankFeatures features;
    features.dim = config.num_mels * config.lfr_m;
    const int64_t n_samples = static_cast<int64_t>(samples.size());
    const int64_t window_size = settings.window_samples;
    if (n_samples < window_size) return features;

    const int64_t n_frames = (n_samples - window_size) / settings.hop_samples + 1;
    if (n_frames >= kMaxFrameCount) throw std::runtime_error("Kaldi fbank frame count exceeds the supported range");
    if (window_size > kMaxFftSize) throw std::runtime_error("Kaldi fbank FFT size overflow");
    int64_t fft_size = 1;
    while (fft_size < window_size) fft_size *= 2;
    const int64_t n_bins = fft_size / 2 + 1;
    const float scale = config.scale_to_int16 ? kInt16Scale : 1.0f;

    const std::vector<float> window = config.window == KaldiWindowKind::Povey ? kaldi_povey_window(window_size)
                                                                              : hamming_window(settings.window_samples);
    const MelFilters filters = mel_filters(config, fft_size, n_bins);

    const int64_t n_mels = config.num_mels;
    const int64_t dim = features.dim;
    const int64_t n_rows = (n_frames - 1) / config.lfr_n + 1;
    features.frames = static_cast<int32_t>(n_rows);
    features.values.resize(static_cast<size_t>(checked_size(n_rows, dim, "LFR features")));
    // LFR row r, slot j holds log-mel row r * lfr_n - (lfr_m - 1) / 2 + j, the edges repeating the
    // first or last row.
    const int64_t left_context = (config.lfr_m - 1) / 2;
    auto lfr_source = [&](int64_t r, int64_t j) {
        return std::clamp<int64_t>(r * config.lfr_n - left_context + j, 0, n_frames - 1);
    };

    // Frames are prepared, transformed and filtered a block at a time in buffers that stay in cache;
    // per frame the work and its order are those of one pass over all frames. LFR rows are written as
    // soon as the log-mel rows they stack exist, and only log-mel rows that later LFR rows still need
    // are kept (`kept` holds rows kept_first, kept_first + 1, ...).
    const int64_t block_frames = std::min(n_frames, std::max<int64_t>(1, kBlockSamples / fft_size));
    std::vector<float> framed(static_cast<size_t>(checked_size(block_frames, fft_size, "framed audio")), 0.0f);
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(checked_size(block_frames, n_bins, "spectrum")));
    std::vector<float> power(static_cast<size_t>(n_bins));
    std::vector<float> kept;
    int64_t kept_first = 0;
    int64_t next_row = 0;
    for (int64_t first = 0; first < n_frames; first += block_frames) {
        const int64_t count = std::min(block_frames, n_frames - first);
        // Each row: the prepared frame, then zeros up to the FFT size (never written, so still zero).
        for (int64_t f = 0; f < count; ++f) {
            prepare_frame(framed.data() + f * fft_size, samples.data() + (first + f) * settings.hop_samples,
                          settings.window_samples, scale, config, window);
        }
        forward_real_fft_rows(std::span(framed).first(static_cast<size_t>(count * fft_size)),
                              std::span(spectrum).first(static_cast<size_t>(count * n_bins)), count, fft_size,
                              kFftThreadsAuto);

        // Log-mel rows of the block: log of the filtered power, floored at float epsilon.
        const size_t kept_before = kept.size();
        kept.resize(kept_before + static_cast<size_t>(count * n_mels));
        for (int64_t f = 0; f < count; ++f) {
            const std::complex<float>* bins = spectrum.data() + f * n_bins;
            for (int64_t k = 0; k < n_bins; ++k) {
                const float re = bins[k].real();
                const float im = bins[k].imag();
                power[static_cast<size_t>(k)] = re * re + im * im;
            }
            float* out = kept.data() + kept_before + static_cast<size_t>(f * n_mels);
            for (int64_t m = 0; m < n_mels; ++m) {
                const float* weights = filters.weights.data() + m * n_bins;
                float energy = 0.0f;
                for (int64_t k = filters.band_start[static_cast<size_t>(m)];
                     k < filters.band_end[static_cast<size_t>(m)]; ++k) {
                    energy += power[static_cast<size_t>(k)] * weights[k];
                }
                out[m] = std::log(std::max(energy, kEnergyFloor));
            }
        }

        const int64_t done = first + count;
        for (; next_row < n_rows && lfr_source(next_row, config.lfr_m - 1) < done; ++next_row) {
            float* row = features.values.data() + next_row * dim;
            for (int64_t j = 0; j < config.lfr_m; ++j) {
                const float* source = kept.data() + (lfr_source(next_row, j) - kept_first) * n_mels;
                std::copy_n(source, n_mels, row + j * n_mels);
            }
            if (config.apply_cmvn) {
                for (int64_t c = 0; c < dim; ++c) {
                    row[c] = (row[c] + config.cmvn_shift[static_cast<size_t>(c)]) *
                             config.cmvn_scale[static_cast<size_t>(c)];
                }
            }
        }
        const int64_t keep_from = next_row < n_rows ? std::min(lfr_source(next_row, 0), done) : done;
        kept.erase(kept.begin(), kept.begin() + (keep_from - kept_first) * n_mels);
        kept_first = keep_from;
    }
    return features;
}

}  // namespace engine::audio
