// The acoustic generation driver: keeps the session's FlowLM weights and step runtimes, builds or
// reuses them per text chunk (prepare), and generates Mimi latents one step at a time (generate): the
// voice state and the text rows prime the cache, then each step turns the previous latent and a noise
// vector into the next latent and an end-of-speech logit until the end-of-speech rule stops it.
//
// Used by one thread at a time; the session backend and the FlowLM weights must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/modules/transformer_kv_cache.h"
#include "engine/runtime/compute_backend.h"
#include "models/pocket_tts/flow_lm_step_runtime.h"
#include "models/pocket_tts/flow_lm_weights.h"
#include "models/pocket_tts/generation_plan.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

// What the runtimes are built over: the session backend and the FlowLM weights in its store.
struct FlowLMBinding {
    const runtime::SessionBackend& backend;
    const FlowLMWeights& weights;
    const std::vector<float>& bos_emb;
};

struct AcousticPreparation {
    int64_t prompt_steps = 0;
    std::shared_ptr<FlowLMStepRuntime> step_runtime;
};

struct AcousticCapacities {
    int64_t prompt = 0;         // prompt rows
    int64_t initial_cache = 0;  // prefix (voice) steps; must equal the voice state's offset to reuse
    int32_t max_steps = 0;      // generation steps
};

struct AcousticLatents {
    int64_t steps = 0;
    std::vector<float> latents;     // steps x latent_dim
    std::vector<float> eos_logits;  // one per kept step
};

class AcousticModel {
public:
    explicit AcousticModel(const FlowLMConfig& config) : config_(config) {}

    const FlowLMConfig& config() const { return config_; }
    int64_t prepared_prompt_capacity() const { return step_runtime_ ? prompt_capacity_ : 0; }
    int32_t prepared_max_steps_capacity() const { return step_runtime_ ? max_steps_capacity_ : 0; }
    // Bytes of weights one generation step reads; 0 before the first prepare.
    uint64_t step_weight_bytes() const { return step_runtime_ ? step_runtime_->step_weight_bytes() : 0; }
    // Releases both runtimes and forgets what they were built for.
    void reset();

    // Throws "PocketTTS acoustic max_steps must be positive", "PocketTTS acoustic text embeddings must be a
    // multiple of hidden_size", "PocketTTS acoustic prompt_capacity must cover prompt_steps", "PocketTTS
    // acoustic initial_cache_capacity must cover initial_cache_steps", "PocketTTS acoustic
    // max_steps_capacity must cover max_steps" and the runtimes' build failures (which leave no runtime
    // that a later prepare could reuse for other sizes).
    AcousticPreparation prepare(const FlowLMBinding& binding, const void* assets,
                                const std::vector<float>& text_embeddings,
                                const modules::TransformerKVCacheState& voice_state,
                                const PocketTTSGenerationPlan& plan, const AcousticCapacities& capacities,
                                uint64_t weights_context_bytes, uint64_t step_context_bytes);

    // Throws the plan checks' messages, "PocketTTS acoustic runtime is not initialized" and "PocketTTS
    // acoustic model produced no latents"; writes the FlowLM timing lines and
    // "pocket_tts.acoustic.generate_ms". `on_latent`, when set, is handed each kept latent (latent_dim values)
    // as soon as it is final, in order, on the calling thread.
    AcousticLatents generate(const AcousticPreparation& preparation, const std::vector<float>& text_embeddings,
                             const modules::TransformerKVCacheState& voice_state, const PocketTTSGenerationPlan& plan,
                             const std::function<void(const std::vector<float>&)>& on_latent = nullptr) const;

private:
    FlowLMConfig config_;
    const runtime::SessionBackend* backend_ = nullptr;
    const void* assets_ = nullptr;
    int64_t prompt_capacity_ = 0;
    int64_t initial_cache_capacity_ = 0;
    int32_t max_steps_capacity_ = 0;
    uint64_t weights_context_bytes_ = 0;
    uint64_t step_context_bytes_ = 0;
    std::shared_ptr<const FlowLMWeightsRuntime> weights_runtime_;
    std::shared_ptr<FlowLMStepRuntime> step_runtime_;
};

}  // namespace engine::models::pocket_tts
