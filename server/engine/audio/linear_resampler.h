// Sample-rate conversion of mono audio by linear interpolation between neighbouring input samples.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Returns llround(n * to_rate / from_rate) samples: output i interpolates the input at position
// i * from_rate / to_rate, holding the last input sample at the end. Equal rates return a copy; empty
// input returns empty. Throws std::runtime_error "linear mono resampling requires positive sample rates".
std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate_hz, int32_t to_rate_hz);

}  // namespace engine::audio
