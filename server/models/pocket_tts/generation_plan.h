// The per-chunk generation parameters of FlowLM: the step budget, the frames kept after the end of
// speech, the sampling values and an optional fixed noise schedule read from a file.
#pragma once

#include <cstdint>
#include <vector>

#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/pocket_tts_options.h"
#include "models/pocket_tts/text_conditioner.h"

namespace engine::models::pocket_tts {

// The most generation steps one chunk may take (about 164 s of audio at 12.5 frames a second, many times
// what a chunk of at most 50 tokens says): the step runtime holds a cache row per step, so a larger budget
// would only take memory and minutes without saying more.
inline constexpr int32_t kMaxGenerationSteps = 2048;

struct PocketTTSGenerationPlan {
    int32_t max_steps = 0;
    int32_t frames_after_eos = 0;
    float temperature = 0.7f;
    float noise_clamp = -1.0f;
    float eos_threshold = -4.0f;
    uint32_t seed = 1234;
    std::vector<float> noise_schedule;  // empty, or whole rows of latent_dim floats, one per step
};

// max_steps: the request's when positive (above kMaxGenerationSteps it is refused with
// runtime::RequestRefusal "PocketTTS max_steps must be at most 2048"), else ceil((tokens / 3 + 2) x planning
// frame rate), at most kMaxGenerationSteps; frames after
// the end of speech: the request's when 0 or more, else the package's recommendation, else 5 for texts of
// fewer than 5 words and 3 otherwise; the noise schedule read anew from the request's noise file.
// Throws "PocketTTS token_count must be positive when estimating max_steps", "PocketTTS failed to open
// noise schedule file: <path>", "PocketTTS noise schedule file has invalid shape: <path>".
PocketTTSGenerationPlan build_generation_plan(const PocketTTSAssets& assets, const TextPrompt& prompt,
                                             const PocketTTSSynthesisRequest& request, int64_t latent_dim);

}  // namespace engine::models::pocket_tts
