// The per-chunk generation parameters of FlowLM: the step budget, the frames kept after the end of
// speech, the sampling values and an optional fixed noise schedule.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::models::pocket_tts {

struct PocketTTSGenerationPlan {
    int32_t max_steps = 0;
    int32_t frames_after_eos = 0;
    float temperature = 0.7f;
    float noise_clamp = -1.0f;
    float eos_threshold = -4.0f;
    uint32_t seed = 1234;
    std::vector<float> noise_schedule;  // empty, or whole rows of latent_dim floats, one per step
};

}  // namespace engine::models::pocket_tts
