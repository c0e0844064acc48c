/*
 * Turns text embeddings and a voice state into a sequence of audio latents, one step at a time.
 * Preparation validates the request and either reuses the cached weights and step runtime or
 * rebuilds what no longer fits. Generation then feeds the prompt to that runtime and loops, giving
 * each step the previous latent and fresh noise, until an end signal or the step limit.
 * Preparation must come first, with the same embeddings, because generation takes the runtime and
 * the prompt length from its result. The runtime keeps the sequence state between steps, so one
 * runtime can serve only one generation at a time.
 */
#include "models/pocket_tts/acoustic_model.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/core/log.h"
#include "models/pocket_tts/flow_noise.h"

namespace engine::models::pocket_tts {
namespace {

using Clock = std::chrono::steady_clock;

// The step count is later found by dividing by the hidden size, so a remainder would mean a
// cut-off row. Empty embeddings pass and count as 0 steps.
void require_embeddings(const std::vector<float>& embeddings, int64_t hidden_size) {
    if (embeddings.size() % static_cast<size_t>(hidden_size) != 0) {
        throw std::runtime_error("PocketTTS acoustic text embeddings must be a multiple of hidden_size");
    }
}

void log_flow_lm_timings(const FlowLMStepRuntime& runtime) {
    const FlowLMStepTimings& t = runtime.timings();
    core::log_timing("pocket_tts.flow_lm.prompt.host_setup_ms", t.host_setup_ms);
    core::log_timing("pocket_tts.flow_lm.prompt.import_state_ms", t.import_state_ms);
    core::log_timing("pocket_tts.flow_lm.prompt.graph.compute_ms", t.prompt_compute_ms);
    core::log_timing("pocket_tts.flow_lm.prompt.finalize_ms", t.finalize_ms);
    core::log_timing("pocket_tts.flow_lm.prompt.mask_refresh_ms", t.mask_refresh_ms);
    core::log_timing("pocket_tts.flow_lm.step.input_write_ms", t.input_write_ms);
    core::log_timing("pocket_tts.flow_lm.step.graph.compute_ms", t.step_compute_ms);
    core::log_timing("pocket_tts.flow_lm.step.output_read_ms", t.output_read_ms);
    core::log_timing("pocket_tts.flow_lm.step.kv_update_ms", t.kv_update_ms);
    // The step runtime makes no graph plans (see FlowLMStepRuntime::compute); the lines stay for readers
    // of the timing log.
    core::log_timing("pocket_tts.flow_lm.prompt.plan_create_ms", 0.0);
    core::log_timing("pocket_tts.flow_lm.step.plan_create_ms", 0.0);
}

}  // namespace

// Drops the step runtime before the weights it was built on. The next preparation then finds
// neither and builds both again.
void AcousticModel::reset() {
    step_runtime_.reset();
    weights_runtime_.reset();
    backend_ = nullptr;
    assets_ = nullptr;
}

AcousticPreparation AcousticModel::prepare(const FlowLMBinding& binding, const void* assets,
                                           const std::vector<float>& text_embeddings,
                                           const modules::TransformerKVCacheState& voice_state,
                                           const PocketTTSGenerationPlan& plan, const AcousticCapacities& capacities,
                                           uint64_t weights_context_bytes, uint64_t step_context_bytes) {
    // The checks up to the reuse test touch no member, so a rejected request leaves the cached
    // runtimes ready for the next one.
    if (plan.max_steps < 1) {
        throw std::runtime_error("PocketTTS acoustic max_steps must be positive");
    }
    require_embeddings(text_embeddings, config_.hidden_size);
    // With a hidden size of 1024, 5120 values are 5 prompt steps.
    const auto prompt_steps = static_cast<int64_t>(text_embeddings.size()) / config_.hidden_size;
    if (prompt_steps > capacities.prompt) {
        throw std::runtime_error("PocketTTS acoustic prompt_capacity must cover prompt_steps");
    }
    if (voice_state.offset > capacities.initial_cache) {
        throw std::runtime_error("PocketTTS acoustic initial_cache_capacity must cover initial_cache_steps");
    }
    if (plan.max_steps > capacities.max_steps) {
        throw std::runtime_error("PocketTTS acoustic max_steps_capacity must cover max_steps");
    }
    // Backend and assets are compared by address, not by content, so equal assets loaded at
    // another address cause a rebuild.
    const bool same_weights_key = weights_runtime_ && backend_ == &binding.backend && assets_ == assets &&
                                  weights_context_bytes_ == weights_context_bytes;
    // Room for the prompt and the steps may be larger than asked, but the initial cache must match
    // exactly. A runtime built for 128, 250 and 500 (prompt, cache, steps) serves 64, 250 and 400,
    // while 64, 200 and 400 forces a new one.
    const bool reusable = step_runtime_ && same_weights_key && step_context_bytes_ == step_context_bytes &&
                          prompt_capacity_ >= capacities.prompt &&
                          initial_cache_capacity_ == capacities.initial_cache &&
                          max_steps_capacity_ >= capacities.max_steps;
    if (!reusable) {
        // Drop the old step runtime first: should a build fail, nothing built for other sizes remains.
        step_runtime_.reset();
        // When only capacities changed, the weights are kept and just the step runtime is rebuilt.
        if (!same_weights_key) {
            // Releases the old weights before making new ones. If making them throws, the pointer
            // stays empty and the next call cannot mistake the old key for a match.
            weights_runtime_.reset();
            weights_runtime_ = make_flow_lm_weights_runtime(config_, binding.weights, binding.bos_emb,
                                                            binding.backend.effective_kind(), weights_context_bytes);
        }
        // The weights key is stored before the step runtime is built. Should that build fail, a
        // retry with the same key still finds the weights and repeats only the second half.
        backend_ = &binding.backend;
        assets_ = assets;
        weights_context_bytes_ = weights_context_bytes;
        // The cache must hold the voice state, the prompt and the generated steps one after
        // another: 250 + 128 + 500 makes 878 positions.
        step_runtime_ =
            std::make_shared<FlowLMStepRuntime>(config_, binding.backend, weights_runtime_,
                                                capacities.prompt + capacities.initial_cache + capacities.max_steps,
                                                capacities.prompt, capacities.initial_cache, step_context_bytes);
        // Capacities are recorded only once the runtime exists, so they describe what was really
        // built.
        prompt_capacity_ = capacities.prompt;
        initial_cache_capacity_ = capacities.initial_cache;
        max_steps_capacity_ = capacities.max_steps;
        step_context_bytes_ = step_context_bytes;
    }
    return {prompt_steps, step_runtime_};
}

// Const for the model's own members only: the step runtime behind the preparation is advanced by
// each step.
AcousticLatents AcousticModel::generate(const AcousticPreparation& preparation,
                                        const std::vector<float>& text_embeddings,
                                        const modules::TransformerKVCacheState& voice_state,
                                        const PocketTTSGenerationPlan& plan,
                                        const std::function<void(const std::vector<float>&)>& on_latent) const {
    const auto latent_dim = static_cast<size_t>(config_.latent_dim);
    if (plan.max_steps < 1) {
        throw std::runtime_error("PocketTTS acoustic max_steps must be positive");
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(plan.temperature > 0.0f)) {
        throw std::runtime_error("PocketTTS acoustic temperature must be positive");
    }
    if (!plan.noise_schedule.empty() && plan.noise_schedule.size() % latent_dim != 0) {
        throw std::runtime_error("PocketTTS acoustic noise_schedule must be a multiple of latent_size");
    }
    // A given schedule needs one row of latent_dim values for each possible step, even if the end
    // comes early. With 32 values per row and 10 steps that is at least 320; further rows go
    // unused.
    if (!plan.noise_schedule.empty() && plan.noise_schedule.size() / latent_dim < static_cast<size_t>(plan.max_steps)) {
        throw std::runtime_error(
            "PocketTTS acoustic noise_schedule must provide at least max_steps latent noise vectors");
    }
    require_embeddings(text_embeddings, config_.hidden_size);
    if (!preparation.step_runtime) {
        throw std::runtime_error("PocketTTS acoustic runtime is not initialized");
    }
    const Clock::time_point start = Clock::now();
    FlowLMStepRuntime& runtime = *preparation.step_runtime;
    // Has to run before the first step, since it loads the voice state and the prompt that the
    // steps continue from.
    runtime.apply_prompt(text_embeddings, preparation.prompt_steps, voice_state);

    // A NaN latent marks the start of the sequence: the step runtime puts its learned BOS in its place.
    std::vector<float> previous(latent_dim, std::numeric_limits<float>::quiet_NaN());
    AcousticLatents result;
    result.latents.reserve(static_cast<size_t>(plan.max_steps) * latent_dim);
    result.eos_logits.reserve(static_cast<size_t>(plan.max_steps));
    // Created anew for each call, so the same seed starts the same noise sequence whatever was
    // generated before.
    FlowNoiseGenerator noise_generator(plan.seed);
    int64_t eos_step = -1;
    for (int64_t step = 0; step < plan.max_steps; ++step) {
        std::vector<float> noise;
        if (!plan.noise_schedule.empty()) {
            const auto row = plan.noise_schedule.begin() + static_cast<std::ptrdiff_t>(step * latent_dim);
            // Scheduled noise is used as it stands; temperature and clamp apply only to generated
            // noise.
            noise.assign(row, row + static_cast<std::ptrdiff_t>(latent_dim));
        } else {
            noise = noise_generator.next_step(config_.latent_dim, plan.temperature, plan.noise_clamp);
        }
        FlowLMStepOutput output = runtime.run_in_place(previous, noise);
        // Only the first step above the threshold counts. Later crossings cannot move the end
        // further out.
        if (eos_step < 0 && output.eos_logit > plan.eos_threshold) {
            eos_step = step;
        }
        // With the end seen at step 5 and 3 frames after it, steps 5, 6 and 7 are kept and step 8
        // stops the loop, which gives 8 latents. Step 8 has already been computed by then, but its
        // output is discarded. With 0 frames the end step itself is dropped.
        if (eos_step >= 0 && step >= eos_step + plan.frames_after_eos) {
            break;
        }
        // Stored after the stop test, so there is exactly one logit for each kept latent.
        result.eos_logits.push_back(output.eos_logit);
        result.latents.insert(result.latents.end(), output.latent.begin(), output.latent.end());
        if (on_latent) {
            // Called within the loop, so a slow listener delays the next step. The vector is moved
            // from right afterwards, so a listener that needs it later must copy it.
            on_latent(output.latent);
        }
        // Feeds this latent to the next step. It comes last because the move empties the output
        // that the lines above still read.
        previous = std::move(output.latent);
        ++result.steps;
    }
    // Logged before the empty check, so the timings also appear for a run that ends in the error
    // below.
    log_flow_lm_timings(runtime);
    // Reached with 0 steps when the end signal comes at step 0 and no frames are to follow it.
    if (result.steps == 0) {
        throw std::runtime_error("PocketTTS acoustic model produced no latents");
    }
    core::log_timing("pocket_tts.acoustic.generate_ms",
                     std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return result;
}

}  // namespace engine::models::pocket_tts
