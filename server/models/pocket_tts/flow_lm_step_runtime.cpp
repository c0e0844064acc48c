#include "models/pocket_tts/flow_lm_step_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/modules/linear.h"
#include "engine/runtime/graph_profile.h"
#include "engine/runtime/tensor_io.h"
#include "ggml-ext/int8_mul_mat.h"

namespace engine::models::pocket_tts {
namespace {

using modules::LogicalTensor;
using modules::ModuleBuildContext;
using modules::TensorShape;

constexpr size_t kGraphNodes = 32768;  // the prompt graph's room
// Upper bounds of the tensor objects one block adds to the context (inputs, weights' views, results and
// the views between them), with room to spare: the step graph's transformer layer, the prompt graph's
// layer with its prefix views and cache copies, one residual block of the flow network, and the rest.
// A step graph's node count is bounded by the objects it adds, which sizes its graph.
constexpr uint64_t kObjectsPerStepLayer = 96;
constexpr uint64_t kObjectsPerPromptLayer = 112;
constexpr uint64_t kObjectsPerFlowBlock = 48;
constexpr uint64_t kFixedObjects = 256;
// The objects of the flow network's time condition graph (two timestep embeddings), with room to spare.
constexpr uint64_t kTimeConditionObjects = 96;
constexpr int64_t kFinestAttendedRows = 64;
constexpr float kMasked = -std::numeric_limits<float>::infinity();
// The stage a profile counts prompt graphs under, apart from the steps of the stage around them.
constexpr const char* kPromptStage = "prompt";

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

LogicalTensor input_tensor(const ModuleBuildContext& ctx, ggml_type type, const TensorShape& shape, const char* name) {
    LogicalTensor tensor = modules::new_logical_tensor(ctx, type, shape);
    ggml_set_name(tensor.tensor, name);
    ggml_set_input(tensor.tensor);
    return tensor;
}

// Bytes of the weight tensors that `graph` reads, each byte of a weight buffer counted once: views of one
// weight (the row ranges of a fused projection) and the weight itself overlap.
uint64_t weight_bytes_read(ggml_cgraph* graph) {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        for (const ggml_tensor* source : ggml_graph_node(graph, i)->src) {
            // A view gets its own buffer and address only when its graph is placed: take its weight's.
            const ggml_tensor* base = source != nullptr && source->view_src != nullptr ? source->view_src : source;
            if (base != nullptr && base->buffer != nullptr &&
                ggml_backend_buffer_get_usage(base->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
                const uintptr_t begin =
                    reinterpret_cast<uintptr_t>(base->data) + (base == source ? 0 : source->view_offs);
                ranges.emplace_back(begin, begin + ggml_nbytes(source));
            }
        }
    }
    std::sort(ranges.begin(), ranges.end());
    uint64_t total = 0;
    uintptr_t covered = 0;
    for (const auto& [begin, end] : ranges) {
        if (end > covered) {
            total += end - std::max(begin, covered);
            covered = end;
        }
    }
    return total;
}

// A flat view of `count` floats at element `offset` of a dense F32 tensor.
ggml_tensor* flat_rows(ggml_context* context, ggml_tensor* tensor, int64_t count, int64_t offset) {
    return ggml_view_1d(context, tensor, count, static_cast<size_t>(offset) * sizeof(float));
}

}  // namespace

int64_t flow_lm_step_attended_rows(int64_t rows, int64_t cache_capacity) {
    // Up to eight granules per size class, so a step attends at most a quarter more rows than it uses.
    int64_t granule = kFinestAttendedRows;
    while (granule * 8 < rows) {
        granule *= 2;
    }
    return std::min(cache_capacity, (rows + granule - 1) / granule * granule);
}

namespace {

uint64_t step_graph_objects(const FlowLMConfig& config, int64_t layer_count) {
    const auto layers = static_cast<uint64_t>(std::max<int64_t>(layer_count, 0));
    const auto flow_blocks = static_cast<uint64_t>(std::max<int64_t>(config.flow_layers, 0));
    return kFixedObjects + layers * kObjectsPerStepLayer + flow_blocks * kObjectsPerFlowBlock;
}

// How many distinct step graphs a cache of this capacity can need.
uint64_t step_graph_count(int64_t cache_capacity) {
    uint64_t count = 1;
    for (int64_t rows = flow_lm_step_attended_rows(1, cache_capacity); rows < cache_capacity;
         rows = flow_lm_step_attended_rows(rows + 1, cache_capacity)) {
        ++count;
    }
    return count;
}

}  // namespace

uint64_t flow_lm_step_context_bytes(const FlowLMConfig& config, int64_t layer_count, int64_t cache_capacity,
                                    int64_t prompt_capacity, int64_t /*prefix_capacity*/) {
    const auto layers = static_cast<uint64_t>(std::max<int64_t>(layer_count, 0));
    const uint64_t graphs = step_graph_count(std::max<int64_t>(cache_capacity, 1));
    const uint64_t step_objects = step_graph_objects(config, layer_count);
    // Inputs and the caches, the prompt graph's layers, and every step graph with its node table.
    const uint64_t objects = kFixedObjects + kTimeConditionObjects + 2 * layers +
                             (prompt_capacity > 0 ? layers * kObjectsPerPromptLayer : 0) + graphs * step_objects;
    return objects * ggml_tensor_overhead() +
           (prompt_capacity > 0 ? ggml_graph_overhead_custom(kGraphNodes, false) : 0) +
           ggml_graph_overhead_custom(kTimeConditionObjects, false) +
           graphs * ggml_graph_overhead_custom(step_objects, false);
}

void require_flow_lm_step_capacity(const FlowLMConfig& config, int64_t layer_count, int64_t cache_capacity,
                                   int64_t prompt_capacity, int64_t prefix_capacity, uint64_t context_bytes) {
    constexpr int64_t kMaxLayers = 4096;  // far beyond any published model; keeps the arithmetic below in range
    const int64_t layers = std::max<int64_t>(layer_count, 0);
    const int64_t flow_blocks = std::max<int64_t>(config.flow_layers, 0);
    const uint64_t nodes = kFixedObjects + static_cast<uint64_t>(std::max(layers, flow_blocks)) *
                                               (kObjectsPerPromptLayer + kObjectsPerFlowBlock);
    if (layers > kMaxLayers || flow_blocks > kMaxLayers || nodes > kGraphNodes) {
        throw std::runtime_error("FlowLM step graph of " + std::to_string(layers) + " layers and " +
                                 std::to_string(flow_blocks) + " flow blocks exceeds the graph size of " +
                                 std::to_string(kGraphNodes) + " nodes");
    }
    // Keeps the cache's element counts and the bucket count far inside 64 bits.
    constexpr int64_t kMaxCacheRows = int64_t{1} << 32;
    const uint64_t needed =
        cache_capacity > kMaxCacheRows
            ? std::numeric_limits<uint64_t>::max()
            : flow_lm_step_context_bytes(config, layers, cache_capacity, prompt_capacity, prefix_capacity);
    if (needed > context_bytes) {
        constexpr uint64_t kMiB = 1024 * 1024;
        const std::string needed_mib = needed == std::numeric_limits<uint64_t>::max()
                                           ? "more than 2^32"
                                           : std::to_string((needed + kMiB - 1) / kMiB);
        throw std::runtime_error("FlowLM step runtime needs " + needed_mib +
                                 " MiB of graph context; pocket_tts.flow_step_graph_context_mb gives " +
                                 std::to_string(context_bytes / kMiB) + " MiB");
    }
}

std::vector<float> build_prompt_attention_mask(int64_t prefix_steps, int64_t prefix_capacity, int64_t prompt_steps,
                                               int64_t prompt_capacity) {
    if (prefix_steps < 0 || prompt_steps < 0 || prompt_steps > prompt_capacity || prefix_steps > prefix_capacity ||
        prefix_capacity < 0) {
        throw std::runtime_error("FlowLM prompt attention mask received invalid capacities");
    }
    const int64_t columns = prefix_capacity + prompt_capacity;
    std::vector<float> mask(static_cast<size_t>(prompt_capacity * columns), kMasked);
    for (int64_t i = 0; i < prompt_capacity; ++i) {
        float* row = mask.data() + i * columns;
        if (i < prompt_steps) {
            std::fill(row, row + prefix_steps, 0.0f);
            std::fill(row + prefix_capacity, row + prefix_capacity + i + 1, 0.0f);
        } else {
            row[prefix_capacity + i] = 0.0f;  // padding rows see only themselves, so none is fully masked
        }
    }
    return mask;
}

std::vector<float> build_step_attention_mask(int64_t valid_steps, int64_t cache_steps) {
    if (valid_steps < 0 || valid_steps > cache_steps) {
        throw std::runtime_error("FlowLM step attention mask requires valid_steps within cache_steps");
    }
    std::vector<float> mask(static_cast<size_t>(cache_steps), kMasked);
    std::fill(mask.begin(), mask.begin() + valid_steps, 0.0f);
    return mask;
}

FlowLMStepRuntime::FlowLMStepRuntime(const FlowLMConfig& config, const runtime::SessionBackend& backend,
                                     std::shared_ptr<const FlowLMWeightsRuntime> weights, int64_t cache_capacity,
                                     int64_t prompt_capacity, int64_t prefix_capacity, uint64_t context_bytes)
    : config_(config),
      backend_(backend),
      weights_(std::move(weights)),
      cache_capacity_(cache_capacity < 2 ? 1 : cache_capacity),
      prompt_capacity_(prompt_capacity < 0 ? 0 : prompt_capacity),
      prefix_capacity_(prefix_capacity < 0 ? 0 : prefix_capacity),
      head_dim_(config.hidden_size / config.num_heads),
      row_elems_(config.num_heads * (config.hidden_size / config.num_heads)) {
    if (!weights_) {
        throw std::runtime_error("FlowLM step runtime requires weights runtime");
    }
    // The prompt rows are copied to cache rows [R, R + P); refusing a smaller cache keeps them in bounds.
    if (cache_capacity_ < prefix_capacity_ + prompt_capacity_) {
        throw std::runtime_error("FlowLM step runtime cache capacity must cover prefix and prompt");
    }
    require_flow_lm_step_capacity(config_, static_cast<int64_t>(weights_->layers.size()), cache_capacity_,
                                  prompt_capacity_, prefix_capacity_, context_bytes);
    context_ = core::OwnedGgmlContext(context_bytes, true, "FlowLM step");
    const ModuleBuildContext ctx{context_.get(), "flow_lm_step_runtime", weights_->backend_kind};
    const int64_t hidden = config_.hidden_size;
    const int64_t latent = config_.latent_dim;
    if (prompt_capacity_ > 0) {
        prompt_embeddings_ = input_tensor(ctx, GGML_TYPE_F32, {1, prompt_capacity_, hidden}, "prompt_embeddings");
        prompt_positions_ = input_tensor(ctx, GGML_TYPE_I32, {prompt_capacity_}, "prompt_positions");
        prompt_mask_ = input_tensor(ctx, GGML_TYPE_F32, {1, 1, prompt_capacity_, prefix_capacity_ + prompt_capacity_},
                                    "prompt_mask");
    }
    step_latent_ = input_tensor(ctx, GGML_TYPE_F32, {1, 1, latent}, "step_latent");
    step_position_ = input_tensor(ctx, GGML_TYPE_I32, {1}, "step_position");
    step_row_ = input_tensor(ctx, GGML_TYPE_I64, {1}, "step_row");
    step_noise_ = input_tensor(ctx, GGML_TYPE_F32, {1, latent}, "step_noise");
    start_time_ = input_tensor(ctx, GGML_TYPE_F32, {1, 1}, "flow_start_time");
    end_time_ = input_tensor(ctx, GGML_TYPE_F32, {1, 1}, "flow_end_time");
    time_condition_ = modules::new_logical_tensor(ctx, GGML_TYPE_F32, {1, config_.flow_dim});
    step_mask_ = input_tensor(ctx, GGML_TYPE_F32, {cache_capacity_}, "step_mask");

    // Per layer a key cache and a value cache [1, C, N, D], rows of N x D floats by position.
    std::vector<LogicalTensor> key_caches;
    std::vector<LogicalTensor> value_caches;
    for (size_t k = 0; k < weights_->layers.size(); ++k) {
        key_caches.push_back(
            modules::new_logical_tensor(ctx, GGML_TYPE_F32, {1, cache_capacity_, config_.num_heads, head_dim_}));
        value_caches.push_back(
            modules::new_logical_tensor(ctx, GGML_TYPE_F32, {1, cache_capacity_, config_.num_heads, head_dim_}));
    }
    kv_cache_ = std::make_unique<modules::TransformerKVCache>(cache_capacity_, row_elems_, key_caches, value_caches);
    if (prompt_capacity_ > 0) {
        build_prompt_graph(ctx);
    }
    build_time_condition_graph(ctx);

    // Step graphs are made later and place their intermediate results with their own allocators.
    params_buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.backend.get()));
    if (!params_buffer_) {
        throw std::runtime_error("FlowLM step parameter buffer allocation failed (out of memory)");
    }
    if (prompt_capacity_ > 0) {
        runtime::write_tensor_f32(prompt_embeddings_, std::vector<float>(prompt_capacity_ * hidden, 0.0f));
        runtime::write_tensor_i32(prompt_positions_, std::vector<int32_t>(prompt_capacity_, 0));
        runtime::write_tensor_f32(prompt_mask_, build_prompt_attention_mask(0, prefix_capacity_, 0, prompt_capacity_));
    }
    runtime::write_tensor_f32(step_latent_, std::vector<float>(latent, 0.0f));
    runtime::write_tensor_i32(step_position_, {0});
    const int64_t first_row = 0;
    ggml_backend_tensor_set(step_row_.tensor, &first_row, 0, sizeof(first_row));
    runtime::write_tensor_f32(step_noise_, std::vector<float>(latent, 0.0f));
    runtime::write_tensor_f32(start_time_, {0.0f});
    runtime::write_tensor_f32(end_time_, {1.0f});
    step_mask_host_ = build_step_attention_mask(0, cache_capacity_);
    runtime::write_tensor_f32(step_mask_, step_mask_host_);
    // The first step's graph is built now, so that the modules' failures surface here and a later bucket,
    // the same graph over more rows, has nothing left to refuse.
    step_graph(flow_lm_step_attended_rows(1, cache_capacity_));
}

FlowLMStepRuntime::StepGraph& FlowLMStepRuntime::step_graph(int64_t attended_rows) {
    const auto found = step_graphs_.find(attended_rows);
    if (found != step_graphs_.end()) {
        return found->second;
    }
    const ModuleBuildContext ctx{context_.get(), "flow_lm_step_runtime", weights_->backend_kind};
    const int64_t hidden = config_.hidden_size;
    const int64_t latent = config_.latent_dim;
    const modules::StreamingTransformerEncoderBlockConfig block(hidden, config_.num_heads, config_.intermediate_size,
                                                                config_.norm_eps, false);
    // The mask of the attended rows: the first entries of the step mask.
    const LogicalTensor mask = modules::wrap_logical_tensor(ggml_view_1d(ctx.ggml, step_mask_.tensor, attended_rows, 0),
                                                            {1, 1, 1, attended_rows}, GGML_TYPE_F32);
    // x [1, 1, H] = input_linear(latent [1, 1, L])
    LogicalTensor x = modules::LinearModule(modules::LinearConfig(latent, hidden, false))
                          .build(ctx, step_latent_, weights_->input_linear);
    for (size_t k = 0; k < weights_->layers.size(); ++k) {
        const modules::AttentionCache cache{kv_cache_->key_cache(k), kv_cache_->value_cache(k), step_row_,
                                            attended_rows};
        x = modules::StreamingTransformerEncoderBlockModule::build_over_cache(block, ctx, x, step_position_,
                                                                              weights_->layers[k], cache, mask)
                .output;
    }
    // condition [1, H] = out_norm(x) at the last (only) step; eos [1, 1] = out_eos(condition)
    const LogicalTensor normed =
        modules::build_layer_norm(ctx, modules::NormConfig(hidden, config_.norm_eps), x, weights_->out_norm);
    normed.expect_shape({1, 1, hidden}, "condition_last");
    const LogicalTensor condition = modules::reshape_logical_tensor(ctx, normed, {1, hidden});
    const LogicalTensor eos =
        modules::LinearModule(modules::LinearConfig(hidden, 1, true)).build(ctx, condition, weights_->out_eos);
    // latent [1, L] = noise + flow(noise | condition, from time 0 to time 1)
    const LogicalTensor velocity = modules::TimedConditionedFlowMLPModule::build_with_time_condition(
        flow_config(), ctx, condition, time_condition_, step_noise_, weights_->flow_net);
    ggml_tensor* next_latent = ggml_add(ctx.ggml, step_noise_.tensor, velocity.tensor);
    // output [1, L + 1] = [latent, eos]
    ggml_tensor* output = ggml_concat(ctx.ggml, next_latent, eos.tensor, 0);
    ggml_set_output(output);

    ggml_cgraph* graph = ggml_new_graph_custom(
        ctx.ggml, step_graph_objects(config_, static_cast<int64_t>(weights_->layers.size())), false);
    ggml_build_forward_expand(graph, output);
    step_weight_bytes_ = weight_bytes_read(graph);
    StepGraph& made = step_graphs_[attended_rows];
    made.graph = graph;
    made.output = output;
    return made;
}

modules::TimedConditionedFlowMLPConfig FlowLMStepRuntime::flow_config() const {
    return {config_.latent_dim,
            config_.flow_dim,
            config_.hidden_size,
            config_.latent_dim,
            config_.flow_layers,
            config_.flow_eps,
            true};
}

void FlowLMStepRuntime::build_time_condition_graph(const ModuleBuildContext& ctx) {
    // time condition [1, F] = the flow network's embedding of the times 0 and 1, stored for the steps
    const LogicalTensor computed = modules::TimedConditionedFlowMLPModule::build_time_condition(
        flow_config(), ctx, start_time_, end_time_, weights_->flow_net);
    computed.expect_shape(time_condition_.shape, "flow time condition");
    time_condition_graph_ = ggml_new_graph_custom(ctx.ggml, kTimeConditionObjects, false);
    ggml_build_forward_expand(time_condition_graph_, ggml_cpy(ctx.ggml, computed.tensor, time_condition_.tensor));
}

void FlowLMStepRuntime::compute_time_condition() {
    // Its intermediate results live only while it computes.
    const ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.backend.get())));
    if (!allocator || !ggml_gallocr_alloc_graph(allocator.get(), time_condition_graph_)) {
        throw std::runtime_error("FlowLM time condition graph allocation failed (out of memory)");
    }
    compute(time_condition_graph_, "time condition");
    time_condition_ready_ = true;
}

void FlowLMStepRuntime::build_prompt_graph(const ModuleBuildContext& ctx) {
    const int64_t heads = config_.num_heads;
    const modules::StreamingTransformerEncoderBlockConfig block(config_.hidden_size, heads, config_.intermediate_size,
                                                                config_.norm_eps, false);
    prompt_graph_ = ggml_new_graph_custom(ctx.ggml, kGraphNodes, false);
    LogicalTensor x = prompt_embeddings_;
    for (size_t k = 0; k < weights_->layers.size(); ++k) {
        ggml_tensor* key_cache = kv_cache_->key_cache(k).tensor;
        ggml_tensor* value_cache = kv_cache_->value_cache(k).tensor;
        std::optional<LogicalTensor> prefix_key;
        std::optional<LogicalTensor> prefix_value;
        if (prefix_capacity_ > 0) {
            // The first R rows of the cache, [1, R, N, D]: the imported voice prefix.
            const TensorShape prefix_shape{1, prefix_capacity_, heads, head_dim_};
            prefix_key = modules::reshape_logical_tensor(
                ctx,
                modules::wrap_logical_tensor(flat_rows(ctx.ggml, key_cache, prefix_capacity_ * row_elems_, 0),
                                             {prefix_capacity_ * row_elems_}, GGML_TYPE_F32),
                prefix_shape);
            prefix_value = modules::reshape_logical_tensor(
                ctx,
                modules::wrap_logical_tensor(flat_rows(ctx.ggml, value_cache, prefix_capacity_ * row_elems_, 0),
                                             {prefix_capacity_ * row_elems_}, GGML_TYPE_F32),
                prefix_shape);
        }
        const modules::StreamingLayerOutput out = modules::StreamingTransformerEncoderBlockModule::build(
            block, ctx, x, prompt_positions_, weights_->layers[k], prefix_key, prefix_value, prompt_mask_);
        x = out.output;
        // Prompt keys and values [1, P, N, D] go to cache rows [R, R + P) in one copy each; only the
        // caches are read afterwards, so the last layer's output is not computed at all.
        const int64_t count = prompt_capacity_ * row_elems_;
        const int64_t offset = prefix_capacity_ * row_elems_;
        ggml_tensor* key_copy = ggml_cpy(ctx.ggml, out.key.tensor, flat_rows(ctx.ggml, key_cache, count, offset));
        ggml_tensor* value_copy = ggml_cpy(ctx.ggml, out.value.tensor, flat_rows(ctx.ggml, value_cache, count, offset));
        ggml_build_forward_expand(prompt_graph_, key_copy);
        ggml_build_forward_expand(prompt_graph_, value_copy);
    }
    for (int i = 0; i < ggml_graph_n_nodes(prompt_graph_); ++i) {
        ggml_tensor* node = ggml_graph_node(prompt_graph_, i);
        if (ggml_ext::is_int8_mul_mat_node(node) && node->ne[1] == prompt_capacity_) {
            prompt_row_products_.push_back(node);
        }
    }
}

// No graph plans: a plan keeps the worker count it was made with, where the session's compute door fits
// the workers to each computation and to the CPUs free at that moment.
void FlowLMStepRuntime::compute(ggml_cgraph* graph, const char* label) const {
    const int32_t status = runtime::compute_graph(backend_, graph);
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("FlowLM ") + label + " graph computation failed: " +
                                 ggml_status_to_string(static_cast<ggml_status>(status)));
    }
}

void FlowLMStepRuntime::apply_prompt(const std::vector<float>& embeddings, int64_t steps,
                                     const modules::TransformerKVCacheState& prefix) {
    if (prompt_capacity_ < 1) {
        throw std::runtime_error("FlowLM prompt runtime was not initialized with prompt support");
    }
    if (steps < 1 || steps > prompt_capacity_) {
        throw std::runtime_error("FlowLM prompt runtime step count exceeds prepared capacity");
    }
    if (prefix.offset < 0 || prefix.offset > prefix_capacity_) {
        throw std::runtime_error("FlowLM prompt runtime prefix state exceeds prepared capacity");
    }
    if (steps + prefix.offset > cache_capacity_) {
        throw std::runtime_error("FlowLM prompt runtime total cache steps exceed prepared capacity");
    }
    // The prompt rows land at R onwards: a shorter prefix would leave unwritten rows counted as valid.
    if (prefix.offset != prefix_capacity_) {
        throw std::runtime_error("FlowLM prompt runtime prefix state must fill the prefix capacity");
    }
    primed_ = false;
    timings_ = FlowLMStepTimings{};
    const int64_t hidden = config_.hidden_size;
    if (static_cast<int64_t>(embeddings.size()) != steps * hidden) {
        throw std::runtime_error("FlowLM prompt runtime input embedding count mismatch");
    }

    Clock::time_point start = Clock::now();
    std::vector<float> padded(static_cast<size_t>(prompt_capacity_ * hidden), 0.0f);
    std::copy(embeddings.begin(), embeddings.end(), padded.begin());
    runtime::write_tensor_f32(prompt_embeddings_, padded);
    std::vector<int32_t> positions(static_cast<size_t>(prompt_capacity_), 0);
    for (int64_t j = 0; j < steps; ++j) {
        positions[static_cast<size_t>(j)] = static_cast<int32_t>(prefix.offset + j);
    }
    runtime::write_tensor_i32(prompt_positions_, positions);
    runtime::write_tensor_f32(prompt_mask_,
                              build_prompt_attention_mask(prefix.offset, prefix_capacity_, steps, prompt_capacity_));
    // The padding rows' products are skipped: they feed only padding rows (each padding row attends to
    // itself alone, and no real row attends to one), whose cache rows stay masked until a step writes them.
    for (ggml_tensor* product : prompt_row_products_) {
        ggml_ext::set_int8_mul_mat_columns(product, steps);
    }
    timings_.host_setup_ms = elapsed_ms(start);

    start = Clock::now();
    kv_cache_->import_state(prefix);
    timings_.import_state_ms = elapsed_ms(start);

    start = Clock::now();
    {
        const runtime::ScopedProfileStage stage(kPromptStage);
        compute(prompt_graph_, "prompt");
    }
    timings_.prompt_compute_ms = elapsed_ms(start);

    start = Clock::now();
    kv_cache_->advance(steps);
    timings_.finalize_ms = elapsed_ms(start);

    start = Clock::now();
    step_mask_host_ = build_step_attention_mask(kv_cache_->valid_steps(), cache_capacity_);
    runtime::write_tensor_f32(step_mask_, step_mask_host_);
    timings_.mask_refresh_ms = elapsed_ms(start);
    primed_ = true;
}

FlowLMStepOutput FlowLMStepRuntime::run_in_place(const std::vector<float>& latent, const std::vector<float>& noise) {
    if (!primed_) {
        throw std::runtime_error("FlowLM cached step runtime must be primed with apply_prompt before run_in_place");
    }
    const int64_t latent_dim = config_.latent_dim;
    // There is no row C: a full cache fails before anything is computed or copied.
    const int64_t row = kv_cache_->valid_steps();
    if (row >= cache_capacity_) {
        throw std::runtime_error("TransformerKVCache direct append exceeds cache capacity");
    }

    Clock::time_point start = Clock::now();
    if (static_cast<int64_t>(latent.size()) != latent_dim) {
        throw std::runtime_error("PocketTTS input latent has unexpected size");
    }
    const bool begins = std::any_of(latent.begin(), latent.end(), [](float v) { return std::isnan(v); });
    if (begins && static_cast<int64_t>(weights_->bos_emb.size()) != latent_dim) {
        throw std::runtime_error("FlowLM BOS embedding size does not match latent_dim");
    }
    StepGraph& graph = step_graph(flow_lm_step_attended_rows(row + 1, cache_capacity_));
    if (!graph.allocator) {
        ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.backend.get())));
        if (!allocator || !ggml_gallocr_alloc_graph(allocator.get(), graph.graph)) {
            throw std::runtime_error("FlowLM step graph allocation failed (out of memory)");
        }
        graph.allocator = std::move(allocator);
    }
    if (!time_condition_ready_) {
        compute_time_condition();
    }
    runtime::write_tensor_f32(step_latent_, begins ? weights_->bos_emb : latent);
    runtime::write_tensor_f32(step_noise_, noise);
    runtime::write_tensor_i32(step_position_, {static_cast<int32_t>(kv_cache_->offset())});
    // The step writes its key and value into this row and attends it along with the valid ones.
    ggml_backend_tensor_set(step_row_.tensor, &row, 0, sizeof(row));
    step_mask_host_[static_cast<size_t>(row)] = 0.0f;
    runtime::write_tensor_f32_slice(step_mask_, static_cast<size_t>(row), &step_mask_host_[static_cast<size_t>(row)],
                                    1);
    timings_.input_write_ms += elapsed_ms(start);

    start = Clock::now();
    compute(graph.graph, "step");
    timings_.step_compute_ms += elapsed_ms(start);

    start = Clock::now();
    const std::vector<float> output = runtime::read_tensor_f32(graph.output);
    FlowLMStepOutput result;
    result.latent.assign(output.begin(), output.begin() + latent_dim);
    result.eos_logit = output[static_cast<size_t>(latent_dim)];
    timings_.output_read_ms += elapsed_ms(start);

    start = Clock::now();
    kv_cache_->advance(1);
    timings_.kv_update_ms += elapsed_ms(start);
    return result;
}

modules::TransformerKVCacheState run_flow_lm_prompt(const FlowLMConfig& config, const runtime::SessionBackend& backend,
                                                    const FlowLMWeights& weights, const std::vector<float>& bos_emb,
                                                    const std::vector<float>& embeddings, int64_t steps,
                                                    const modules::TransformerKVCacheState& prefix,
                                                    uint64_t view_context_bytes, uint64_t context_bytes) {
    const Clock::time_point start = Clock::now();
    modules::TransformerKVCacheState state;
    {
        auto runtime_weights =
            make_flow_lm_weights_runtime(config, weights, bos_emb, backend.effective_kind(), view_context_bytes);
        FlowLMStepRuntime step(config, backend, std::move(runtime_weights), prefix.offset + steps, steps, prefix.offset,
                               context_bytes);
        step.apply_prompt(embeddings, steps, prefix);
        state = step.kv_cache().export_state();
    }
    core::log_timing("pocket_tts.flow_lm.prompt_ms", elapsed_ms(start));
    return state;
}

}  // namespace engine::models::pocket_tts
