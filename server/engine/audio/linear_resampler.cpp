// Linear interpolation with positions in double precision and the blend in float, so the result does
// not depend on how long the input is.
#include "engine/audio/linear_resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/runtime/request_refusal.h"

namespace engine::audio {

namespace {

// Each output index is divided by the output-to-input rate ratio to find its place in the input,
// and the two samples around that place are blended. The whole-buffer call checks the rates, sizes
// the result and runs the range call over all of it. The start and end helpers repeat the range
// call's floor and clamp, so the window they give matches what it reads; change one and the others
// must follow. No state is kept between calls.
double rate_ratio(int32_t from_rate_hz, int32_t to_rate_hz) {
    return static_cast<double>(to_rate_hz) / static_cast<double>(from_rate_hz);
}

// The input index that output i starts from; i0 never passes n - 1 even where rounding would let it.
int64_t first_input_index(int64_t i, double ratio, int64_t n) {
    return std::min(static_cast<int64_t>(std::floor(static_cast<double>(i) / ratio)), n - 1);
}

}  // namespace

std::vector<float> resample_linear_mono(const std::vector<float>& samples, int32_t from_rate_hz, int32_t to_rate_hz) {
    if (from_rate_hz <= 0 || to_rate_hz <= 0) {
        throw std::runtime_error("linear mono resampling requires positive sample rates");
    }
    if (from_rate_hz == to_rate_hz || samples.empty()) return samples;
    const int64_t n = static_cast<int64_t>(samples.size());
    const double wanted = static_cast<double>(n) * rate_ratio(from_rate_hz, to_rate_hz);
    // Tested while still a double, since the product could be too large for the integer rounding
    // below.
    if (wanted > static_cast<double>(kMaxResampledSamples)) {
        throw runtime::RequestRefusal("audio is too long to resample: it would exceed " +
                                      std::to_string(kMaxResampledSamples) + " samples");
    }
    // Very short input can round to nothing: one sample from 48000 to 16000 Hz gives 0.33, so 0
    // samples.
    const int64_t count = std::llround(wanted);
    std::vector<float> output(static_cast<size_t>(std::max<int64_t>(0, count)));
    resample_linear_mono_range(samples.data(), 0, n, from_rate_hz, to_rate_hz, 0, count, output.data());
    return output;
}

void resample_linear_mono_range(const float* input, int64_t input_first, int64_t total, int32_t from_rate_hz,
                                int32_t to_rate_hz, int64_t first, int64_t count, float* out) {
    const double ratio = rate_ratio(from_rate_hz, to_rate_hz);
    for (int64_t i = first; i < first + count; ++i) {
        const double position = static_cast<double>(i) / ratio;
        const double floor_position = std::floor(position);
        // Taken before the index is clamped; where the clamp acts, both neighbours are the last
        // sample and the weights no longer matter.
        const float frac = static_cast<float>(position - floor_position);
        const int64_t i0 = std::min(static_cast<int64_t>(floor_position), total - 1);
        // From 8000 to 16000 Hz with 4 input samples, output 3 lies at 1.5 and averages samples 1
        // and 2, while output 7 lies at 3.5 and blends sample 3 with itself.
        const int64_t i1 = std::min(i0 + 1, total - 1);
        out[i - first] = (1.0f - frac) * input[i0 - input_first] + frac * input[i1 - input_first];
    }
}

int64_t resampled_input_start(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz, int64_t first) {
    return first_input_index(first, rate_ratio(from_rate_hz, to_rate_hz), total);
}

int64_t resampled_input_end(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz, int64_t first, int64_t count) {
    // The last output also needs its right-hand neighbour, and the final + 1 makes the end
    // exclusive. With the same rates and total 4, outputs 2 and 3 need inputs [1, 3).
    const int64_t last = first_input_index(first + count - 1, rate_ratio(from_rate_hz, to_rate_hz), total);
    return std::min(last + 1, total - 1) + 1;
}

int64_t resampled_length(int64_t total, int32_t from_rate_hz, int32_t to_rate_hz) {
    return std::llround(static_cast<double>(total) * rate_ratio(from_rate_hz, to_rate_hz));
}

}  // namespace engine::audio
