// Linear interpolation with positions in double precision and the blend in float, so the result does
// not depend on how long the input is.
#include "engine/audio/linear_resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/runtime/request_refusal.h"

namespace engine::audio {

std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate_hz, int32_t to_rate_hz) {
    if (from_rate_hz <= 0 || to_rate_hz <= 0) {
        throw std::runtime_error("linear mono resampling requires positive sample rates");
    }
    if (from_rate_hz == to_rate_hz || samples.empty()) return samples;
    const double ratio = static_cast<double>(to_rate_hz) / static_cast<double>(from_rate_hz);
    const int64_t n = static_cast<int64_t>(samples.size());
    const double wanted = static_cast<double>(n) * ratio;
    if (wanted > static_cast<double>(kMaxResampledSamples)) {
        throw runtime::RequestRefusal("audio is too long to resample: it would exceed " +
                                      std::to_string(kMaxResampledSamples) + " samples");
    }
    const int64_t count = std::llround(wanted);
    std::vector<float> output(static_cast<size_t>(std::max<int64_t>(0, count)));
    for (int64_t i = 0; i < count; ++i) {
        const double position = static_cast<double>(i) / ratio;
        const double floor_position = std::floor(position);
        const float frac = static_cast<float>(position - floor_position);
        const int64_t i0 = std::min(static_cast<int64_t>(floor_position), n - 1);
        const int64_t i1 = std::min(i0 + 1, n - 1);
        output[static_cast<size_t>(i)] =
            (1.0f - frac) * samples[static_cast<size_t>(i0)] + frac * samples[static_cast<size_t>(i1)];
    }
    return output;
}

}  // namespace engine::audio
