// Sample-rate conversion of mono audio by linear interpolation between neighbouring input samples.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// The most samples a resampling may produce: 2 GiB of floats, as many bytes as the largest request body
// the server accepts by default, about 9 hours at 16 kHz. A header's rate cannot make more of a file.
// Audio that would pass it is too long for the request, not a fault of the server.
inline constexpr int64_t kMaxResampledSamples = int64_t{1} << 29;

// Returns llround(n * to_rate / from_rate) samples: output i interpolates the input at position
// i * from_rate / to_rate, holding the last input sample at the end. Equal rates return a copy; empty
// input returns empty. Throws std::runtime_error "linear mono resampling requires positive sample rates",
// or, before allocating anything, runtime::RequestRefusal
// "audio is too long to resample: it would exceed 536870912 samples".
std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate_hz, int32_t to_rate_hz);

// The output samples [first, first + count) of that resampling of `total` input samples, for readers
// that convert a recording a piece at a time: `input` holds the input samples from `input_first` on, at
// least up to the last one these outputs interpolate (resampled_input_end). The values are those of the
// whole resampling, bit for bit. Rates must be positive and differ; `out` holds `count` floats.
void resample_linear_mono_range(const float* input, int64_t input_first, int64_t total, int32_t from_rate_hz,
                                int32_t to_rate_hz, int64_t first, int64_t count, float* out);
// The input samples that output samples [first, first + count) read: [resampled_input_start,
// resampled_input_end), within [0, total). `count` must be at least 1.
int64_t resampled_input_start(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz, int64_t first);
int64_t resampled_input_end(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz, int64_t first, int64_t count);
// llround(total * to_rate / from_rate), the length of the resampled audio (no limit applied).
int64_t resampled_length(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz);

}  // namespace engine::audio
