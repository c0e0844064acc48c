/*
 * Turns a seeded stream of 32-bit integers into normally distributed floats, one vector per call.
 * Uniforms are drawn in pairs, and each accepted pair yields two normals, the second held back for
 * the next turn of the loop. The engine's state runs on from call to call, so the order of calls
 * and their counts decide the values.
 */
#include "models/pocket_tts/flow_noise.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace engine::models::pocket_tts {
namespace {

constexpr double kSmallRadius = 1e-4;

}  // namespace

float FlowNoiseGenerator::next_uniform() {
    const uint32_t t = static_cast<uint32_t>(engine_());
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so the result lies in [-1,
    // 1): t = 0x80000000 gives 2 * 0.5 - 1 = 0.
    return 2.0f * (static_cast<float>(t >> 8) * 0x1.0p-24f) - 1.0f;
}

std::vector<float> FlowNoiseGenerator::next_step(int64_t count, float temperature, float noise_clamp) {
    const double deviation = std::sqrt(static_cast<double>(temperature));
    std::vector<float> values;
    values.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    std::optional<double> kept;
    while (static_cast<int64_t>(values.size()) < count) {
        double normal = 0.0;
        if (kept) {
            normal = *kept;
            kept.reset();
        } else {
            double u1 = 0.0;
            double u2 = 0.0;
            double s = 0.0;
            // Redraws until the point is strictly inside the unit circle and off both axes; a
            // nonzero s also keeps the logarithm and the division finite.
            do {
                u1 = next_uniform();
                u2 = next_uniform();
                s = u1 * u1 + u2 * u2;
            } while (u1 == 0.0 || u2 == 0.0 || s >= 1.0);
            if (s > kSmallRadius) {
                const double f = std::sqrt(-2.0 * std::log(s) / s);
                kept = u1 * f;
                normal = u2 * f;
            } else {
                // Tiny radii: scale both uniforms by the larger one's binary exponent so that s' does not
                // lose precision; the pair is the same in exact arithmetic.
                const int e = std::ilogb(std::max(std::fabs(u1), std::fabs(u2)));
                const double v1 = std::ldexp(u1, -e);
                const double v2 = std::ldexp(u2, -e);
                const double scaled = v1 * v1 + v2 * v2;
                // s equals scaled * 4^e, hence log(s) = e * log(4) + log(scaled).
                const double f = std::sqrt(-2.0 * (e * std::log(4.0) + std::log(scaled)) / scaled);
                kept = v1 * f;
                normal = v2 * f;
            }
        }
        const auto value = static_cast<float>(normal * deviation);
        // Tested after scaling, so the limit applies to the final value; a rejected value's
        // partner in the pair is still used.
        if (noise_clamp > 0.0f && (value < -noise_clamp || value > noise_clamp)) {
            continue;
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace engine::models::pocket_tts
