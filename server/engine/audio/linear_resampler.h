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

}  // namespace engine::audio
