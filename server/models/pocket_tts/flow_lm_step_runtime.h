// FlowLM on a compute backend: a causal transformer over a key/value cache whose last hidden state
// conditions a one-step flow network (noise to the next Mimi latent) and a one-logit end-of-speech head.
//
// One context over a shared FlowLMWeightsRuntime holds the inputs, the cache and two kinds of graph. The
// prompt graph, placed in one backend buffer with its intermediate results, runs up to P prompt rows
// after a prefix of R cached steps imported from a voice state and writes their keys and values into
// cache rows [R, R + P). A step graph turns one latent into the next and its logit: it writes the step's
// key and value into the cache row given as an input and attends over the first rows of the cache where
// they lie. A step attends only the rows in use rounded up to a bucket (flow_lm_step_attended_rows), so a
// short utterance does not pay for the capacity: one step graph per bucket, built on first use with its
// own allocator and then reused, all sharing the cache and the inputs. Between steps only the inputs
// change (one mask value and the row among them), so nothing is rebuilt within a bucket.
//
// Symbols: H hidden size, N heads, D = H / N, L latent size, C cache capacity, P prompt capacity,
// R prefix capacity. Used by one thread at a time; the session backend and the weights must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/ggml_context_memory.h"
#include "engine/modules/flow_network.h"
#include "engine/modules/tensor_shape.h"
#include "engine/modules/transformer_kv_cache.h"
#include "engine/runtime/compute_backend.h"
#include "models/pocket_tts/flow_lm_weights_runtime.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

struct FlowLMStepOutput {
    std::vector<float> latent;  // L values
    float eos_logit = 0.0f;
};

// Milliseconds: the five stages of the last apply_prompt, then the four stages of run_in_place summed
// over the steps since it.
struct FlowLMStepTimings {
    double host_setup_ms = 0, import_state_ms = 0, prompt_compute_ms = 0, finalize_ms = 0, mask_refresh_ms = 0;
    double input_write_ms = 0, step_compute_ms = 0, output_read_ms = 0, kv_update_ms = 0;
};

// P rows of R + P columns, 0 where a prompt row may attend: for a row i < prompt_steps the valid prefix
// [0, prefix_steps) and the prompt up to itself [R, R + i]; a padding row only itself. Throws "FlowLM
// prompt attention mask received invalid capacities".
std::vector<float> build_prompt_attention_mask(int64_t prefix_steps, int64_t prefix_capacity, int64_t prompt_steps,
                                               int64_t prompt_capacity);
// C entries, one per cache row: 0 for the valid steps, -infinity for the rest (a step opens its own row
// before it runs). Throws "FlowLM step attention mask requires valid_steps within cache_steps".
std::vector<float> build_step_attention_mask(int64_t valid_steps, int64_t cache_steps);

// The cache rows a step attends when `rows` of them are in use (the valid steps and its own): `rows`
// rounded up to a multiple of 64 up to 512 rows, beyond that to four sizes per doubling, at most the
// capacity. rows must be 1 .. capacity.
int64_t flow_lm_step_attended_rows(int64_t rows, int64_t cache_capacity);

// The graph context a step runtime of these sizes takes: its tensor and graph objects (the tensors' data
// lives in backend buffers), with a step graph for every attended size up to the capacity; an upper bound
// from the dimensions alone. Together with
// require_flow_lm_step_capacity it is checked before anything is built, so that sizes the context or a
// graph cannot hold are refused with a message instead of failing inside ggml, which would end the process.
uint64_t flow_lm_step_context_bytes(const FlowLMConfig& config, int64_t layer_count, int64_t cache_capacity,
                                    int64_t prompt_capacity, int64_t prefix_capacity);
// Throws "FlowLM step graph of <n> layers exceeds the graph size of <m> nodes" and "FlowLM step runtime
// needs <n> MiB of graph context; pocket_tts.flow_step_graph_context_mb gives <m> MiB".
void require_flow_lm_step_capacity(const FlowLMConfig& config, int64_t layer_count, int64_t cache_capacity,
                                   int64_t prompt_capacity, int64_t prefix_capacity, uint64_t context_bytes);

class FlowLMStepRuntime {
public:
    // cache_capacity below 2 becomes 1; negative prompt or prefix capacities become 0. Throws "FlowLM step
    // runtime requires weights runtime", "FlowLM step runtime cache capacity must cover prefix and prompt",
    // the capacity messages of require_flow_lm_step_capacity,
    // "cannot allocate <n> bytes for the FlowLM step context", "FlowLM step parameter buffer allocation failed (out
    // of memory)" and the graph modules' messages.
    FlowLMStepRuntime(const FlowLMConfig& config, const runtime::SessionBackend& backend,
                      std::shared_ptr<const FlowLMWeightsRuntime> weights, int64_t cache_capacity,
                      int64_t prompt_capacity, int64_t prefix_capacity, uint64_t context_bytes);
    FlowLMStepRuntime(const FlowLMStepRuntime&) = delete;
    FlowLMStepRuntime& operator=(const FlowLMStepRuntime&) = delete;

    // Imports `prefix` (its offset must equal the prefix capacity) and runs `steps` prompt rows (steps x H
    // floats) after it. Capacity failures change nothing; any later failure leaves the runtime unprimed.
    void apply_prompt(const std::vector<float>& embeddings, int64_t steps,
                      const modules::TransformerKVCacheState& prefix);
    // One generation step; a latent holding a NaN stands for the start of the sequence (the learned BOS).
    // Besides the input checks, throws "FlowLM step graph allocation failed (out of memory)" when the
    // graph of a new bucket cannot be placed; a later step retries it.
    FlowLMStepOutput run_in_place(const std::vector<float>& latent, const std::vector<float>& noise);

    const FlowLMStepTimings& timings() const { return timings_; }
    // Bytes of weights one step reads (each weight tensor once), as the step graphs were built.
    uint64_t step_weight_bytes() const { return step_weight_bytes_; }
    const modules::TransformerKVCache& kv_cache() const { return *kv_cache_; }
    int64_t cache_capacity() const { return cache_capacity_; }
    int64_t prompt_capacity() const { return prompt_capacity_; }
    int64_t prefix_capacity() const { return prefix_capacity_; }
    bool primed() const { return primed_; }

private:
    // A step graph attending a fixed number of cache rows, with the allocator that places its
    // intermediate results (made when the graph is first computed).
    struct StepGraph {
        ggml_cgraph* graph = nullptr;
        ggml_tensor* output = nullptr;  // [1, L + 1]
        ggml_gallocr_ptr allocator;
    };

    StepGraph& step_graph(int64_t attended_rows);
    void build_prompt_graph(const modules::ModuleBuildContext& ctx);
    modules::TimedConditionedFlowMLPConfig flow_config() const;
    void build_time_condition_graph(const modules::ModuleBuildContext& ctx);
    // Computes the time condition that every step reads (before the first step).
    void compute_time_condition();
    void compute(ggml_cgraph* graph, const char* label) const;

    FlowLMConfig config_;
    const runtime::SessionBackend& backend_;
    std::shared_ptr<const FlowLMWeightsRuntime> weights_;
    int64_t cache_capacity_;
    int64_t prompt_capacity_;
    int64_t prefix_capacity_;
    int64_t head_dim_;
    int64_t row_elems_;  // N x D

    core::OwnedGgmlContext context_;
    ggml_backend_buffer_ptr params_buffer_;
    ggml_cgraph* prompt_graph_ = nullptr;
    // The prompt graph's int8 products over its rows, limited to the rows a prompt fills before each run.
    std::vector<ggml_tensor*> prompt_row_products_;
    std::map<int64_t, StepGraph> step_graphs_;  // by attended rows
    bool primed_ = false;
    std::unique_ptr<modules::TransformerKVCache> kv_cache_;

    modules::LogicalTensor prompt_embeddings_, prompt_positions_, prompt_mask_;
    // step_row: I64 [1], the cache row the step writes
    modules::LogicalTensor step_latent_, step_position_, step_row_, step_noise_, start_time_, end_time_, step_mask_;
    // The flow network's times are 0 and 1 at every step, so the part of it that depends on them alone is
    // computed once into time_condition_ [1, F], F the flow width.
    modules::LogicalTensor time_condition_;
    ggml_cgraph* time_condition_graph_ = nullptr;
    bool time_condition_ready_ = false;

    std::vector<float> step_mask_host_;
    FlowLMStepTimings timings_;
    uint64_t step_weight_bytes_ = 0;
};

// Turns a voice prompt into a cache state: a private weights runtime and a step runtime sized for the
// prefix plus the prompt, one apply_prompt, and the cache's state (prefix followed by the prompt).
// Writes the timing line "pocket_tts.flow_lm.prompt_ms".
modules::TransformerKVCacheState run_flow_lm_prompt(const FlowLMConfig& config, const runtime::SessionBackend& backend,
                                                    const FlowLMWeights& weights, const std::vector<float>& bos_emb,
                                                    const std::vector<float>& embeddings, int64_t steps,
                                                    const modules::TransformerKVCacheState& prefix,
                                                    uint64_t view_context_bytes, uint64_t context_bytes);

}  // namespace engine::models::pocket_tts
