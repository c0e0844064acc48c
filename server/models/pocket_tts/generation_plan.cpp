/*
 * Settles the parameters for one chunk of text before generation starts. The step budget and the
 * frames after the end of speech each come from the request if it sets them, and otherwise from
 * the token count, the package or the word count. The sampling values are copied from the request
 * unchanged, and a noise file, if named, is loaded whole into the plan.
 */
#include "models/pocket_tts/generation_plan.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "engine/runtime/request_refusal.h"

namespace engine::models::pocket_tts {
namespace {

constexpr int32_t kShortTextFramesAfterEos = 5;
constexpr int32_t kLongTextFramesAfterEos = 3;
constexpr size_t kShortTextWords = 5;

// Counts the changes from space to non-space, so runs of spaces and leading or trailing ones add
// nothing: " a  b " gives 2. Just the six ASCII space characters separate words.
size_t count_words(const std::string& text) {
    size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        words += (!space && !in_word) ? 1 : 0;
        in_word = !space;
    }
    return words;
}

std::vector<float> read_noise_schedule(const std::filesystem::path& path, int64_t latent_dim) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("PocketTTS failed to open noise schedule file: " + path.string());
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    // The schedule must hold at least one whole row: with a latent_dim of 32, 64 floats pass as
    // two rows and 40 are refused. latent_dim must not be zero, as it is the divisor.
    if (values.empty() || values.size() % static_cast<size_t>(latent_dim) != 0) {
        throw std::runtime_error("PocketTTS noise schedule file has invalid shape: " + path.string());
    }
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));  // little-endian host
    return values;
}

}  // namespace

PocketTTSGenerationPlan build_generation_plan(const PocketTTSAssets& assets, const TextPrompt& prompt,
                                             const PocketTTSSynthesisRequest& request, int64_t latent_dim) {
    PocketTTSGenerationPlan plan;
    if (request.max_steps > kMaxGenerationSteps) {
        throw runtime::RequestRefusal("PocketTTS max_steps must be at most " + std::to_string(kMaxGenerationSteps));
    }
    // Zero or a negative value asks for the estimate.
    if (request.max_steps > 0) {
        plan.max_steps = request.max_steps;
    } else {
        const auto tokens = static_cast<double>(prompt.token_ids.size());
        if (tokens < 1) {
            throw std::runtime_error("PocketTTS token_count must be positive when estimating max_steps");
        }
        // 30 tokens at 12.5 frames a second give (10 + 2) * 12.5 = 150 steps.
        const double estimate = std::ceil((tokens / 3.0 + 2.0) * static_cast<double>(assets.planning_frame_rate));
        // The comparison is made in double, before the cast, so an estimate too large for int32_t
        // is replaced by the limit and never converted.
        plan.max_steps = estimate < kMaxGenerationSteps ? static_cast<int32_t>(estimate) : kMaxGenerationSteps;
    }
    // Zero is a real choice here, keeping no extra frames; a negative value means the request left
    // it open.
    if (request.frames_after_eos >= 0) {
        plan.frames_after_eos = request.frames_after_eos;
    } else if (assets.recommended_frames_after_eos) {
        plan.frames_after_eos = *assets.recommended_frames_after_eos;
    } else {
        plan.frames_after_eos =
            count_words(prompt.text) < kShortTextWords ? kShortTextFramesAfterEos : kLongTextFramesAfterEos;
    }
    plan.temperature = request.temperature;
    plan.noise_clamp = request.noise_clamp;
    plan.eos_threshold = request.eos_threshold;
    plan.seed = request.seed;
    if (!request.noise_file.empty()) {
        plan.noise_schedule = read_noise_schedule(request.noise_file, latent_dim);
    }
    return plan;
}

}  // namespace engine::models::pocket_tts
