// The seeded noise of FlowLM generation: a 32-bit Mersenne Twister (standard seeding and tempering)
// feeding a polar-method normal distribution with an optional symmetric clamp that redraws values
// outside it. Seeded once per generation, so every text chunk of a request draws the same sequence.
//
// Uniforms are u = 2 ((t >> 8) 2^-24) - 1 in single precision; the polar transform runs in double
// precision, with an exponent-scaled form for tiny radii, and each value is rounded to float last.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace engine::models::pocket_tts {

class FlowNoiseGenerator {
public:
    explicit FlowNoiseGenerator(uint32_t seed) : engine_(seed) {}

    // One step's `count` values with standard deviation sqrt(temperature). Each step starts a fresh
    // distribution: a variate kept over from the step's last pair is dropped. When noise_clamp > 0,
    // values outside [-noise_clamp, noise_clamp] are discarded and redrawn.
    std::vector<float> next_step(int64_t count, float temperature, float noise_clamp);

private:
    float next_uniform();

    std::mt19937 engine_;
};

}  // namespace engine::models::pocket_tts
