// The staged transformer's graph, its sliding key/value window and the shared mask and weight builders.
#include "models/mimi/mimi_transformer_runtime.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/modules/layout_modules.h"
#include "engine/modules/linear.h"
#include "engine/runtime/tensor_io.h"

namespace engine::models::mimi {
namespace {

using modules::LogicalTensor;
using modules::TensorShape;

// Runs the transformer over a stream in chunks of a fixed number of frames, each layer attending
// to a sliding window of past keys and values. The constructor places the persistent tensors,
// builds the graph on them, then makes the views that slide the window. reset must come before the
// first run; run then writes input, positions and, if needed, the mask, computes, and moves the
// new keys and values into the window. The window is filled from its right end, and valid_past_
// tells the mask how many of its slots hold real frames.
constexpr MimiGraphMessages kTransformerMessages{"Failed to initialize Mimi transformer runtime context",
                                                 "Mimi transformer graph allocation failed"};

// Room for the descriptions of the persistent tensors and the window views.
constexpr uint64_t kStateContextBytes = 1ull << 20;

// With no_alloc the context holds tensor descriptions only and the data comes from a backend
// buffer. The result is null if ggml cannot create the context, which the callers check.
ggml_context_ptr new_metadata_context(uint64_t bytes) {
    ggml_init_params params{};
    params.mem_size = static_cast<size_t>(bytes);
    params.no_alloc = true;
    return ggml_context_ptr(ggml_init(params));
}

// A 1-D view of `steps` time steps from `first_step` of a step-major tensor, usable for backend copies.
ggml_tensor* step_view(ggml_context* ctx, ggml_tensor* tensor, int64_t step_elems, int64_t first_step, int64_t steps) {
    // The offset is in bytes and assumes packed F32 steps: with step_elems 512, step 2 starts at 2
    // * 512 * 4 = 4096 bytes. The base tensor must already have its memory, because
    // ggml_backend_view_init derives the view's address from it.
    ggml_tensor* view =
        ggml_view_1d(ctx, tensor, step_elems * steps, static_cast<size_t>(first_step * step_elems) * sizeof(float));
    if (ggml_backend_view_init(view) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Mimi transformer context tensor allocation failed");
    }
    return view;
}

// The tensor itself when it owns its memory, else a packed copy.
ggml_tensor* own_tensor(const modules::ModuleBuildContext& ctx, const LogicalTensor& t) {
    // The window copies treat the data as one packed run of steps, which the strides of a permuted
    // view would not give.
    ggml_tensor* tensor = t.tensor->view_src == nullptr ? t.tensor : ggml_cont(ctx.ggml, t.tensor);
    ggml_set_output(tensor);
    return tensor;
}

}  // namespace

// Builds a row-major query_frames x (past_slots + query_frames) mask, 0 where a query may look and
// minus infinity elsewhere. The past is right-aligned: of past_slots columns, the last valid_past
// are real. Callers must keep 0 <= valid_past <= past_slots and query_frames at least 1, or it
// throws.
std::vector<float> build_window_attention_mask(int64_t query_frames, int64_t past_slots, int64_t context,
                                               int64_t valid_past) {
    if (past_slots < valid_past || query_frames < 1 || past_slots < 0 || valid_past < 0) {
        throw std::runtime_error("Mimi transformer attention mask received invalid dimensions");
    }
    const int64_t keys = past_slots + query_frames;
    std::vector<float> mask(static_cast<size_t>(query_frames * keys), -std::numeric_limits<float>::infinity());
    for (int64_t r = 0; r < query_frames; ++r) {
        const int64_t i = past_slots + r;
        // The first visible key is bounded by the oldest real slot and by the context length,
        // which counts the query itself. With 3 past slots, context 4 and 2 queries, valid_past 1
        // opens keys 2..3 and 2..4, while valid_past 3 opens 0..3 and 1..4. The end at i keeps
        // later frames hidden.
        const int64_t first = std::max({int64_t{0}, past_slots - valid_past, i - context + 1});
        for (int64_t k = first; k <= i; ++k) {
            mask[static_cast<size_t>(r * keys + k)] = 0.0f;
        }
    }
    return mask;
}

modules::AttentionWeights split_packed_attention_weight(const modules::ModuleBuildContext& module_context,
                                                        const LogicalTensor& packed_weight, int64_t hidden_size) {
    const int64_t h = hidden_size;
    if (packed_weight.shape.rank != 2 || packed_weight.shape.dims[0] != 3 * h || packed_weight.shape.dims[1] != h) {
        throw std::runtime_error("Packed attention weight must have shape [3 * hidden_size, hidden_size]");
    }
    // Query, key and value matrices are stacked in that order, h rows each: for h = 512 they start
    // at rows 0, 512 and 1024. None of them has a bias.
    const auto rows = [&](int64_t part) {
        return modules::LinearWeights{modules::matrix_rows(module_context, packed_weight, part * h, h), std::nullopt};
    };
    modules::AttentionWeights weights;
    weights.q_proj = rows(0);
    weights.k_proj = rows(1);
    weights.v_proj = rows(2);
    return weights;
}

// Gathers one layer's stored weights into the form the block module takes. Only the packed input
// projection has to be split, with views or nodes made in the given context, so this is called
// while the graph is being built.
modules::StreamingTransformerEncoderBlockWeights transformer_block_weights(
    const modules::ModuleBuildContext& module_context, const TransformerLayerWeights& layer, int64_t hidden_size) {
    modules::StreamingTransformerEncoderBlockWeights block;
    block.norm1 = layer.norm1;
    block.self_attn = split_packed_attention_weight(module_context, layer.self_attn_in_proj, hidden_size);
    block.self_attn.out_proj = {layer.self_attn_out_proj, std::nullopt};
    block.layer_scale_1 = layer.layer_scale_1;
    block.norm2 = layer.norm2;
    block.feed_forward = {layer.linear1, layer.linear2};
    block.layer_scale_2 = layer.layer_scale_2;
    return block;
}

// The persistent tensors (input, positions, mask, per layer past keys and values and their staging
// copies) live in a context and buffer of their own, so the graph allocator never reuses them; the
// views that slide the window live in a third context made after everything is placed.
struct MimiTransformerRuntime::Impl {
    // One layer's tensors for the window; these are plain pointers, owned by the contexts in Impl.
    // The past and staging pointers stay null when the window has no slots, and the kept views
    // stay null when a chunk replaces the whole window.
    struct LayerWindow {
        ggml_tensor* past_keys = nullptr;
        ggml_tensor* past_values = nullptr;
        ggml_tensor* staging_keys = nullptr;
        ggml_tensor* staging_values = nullptr;
        ggml_tensor* new_keys = nullptr;  // graph outputs, [1, T, H, head_dim]
        ggml_tensor* new_values = nullptr;
        // staging[0, C - Z) <- past[Z, C); staging[C - Z, C) <- new[T - Z, T); Z = min(T, C)
        ggml_tensor* kept_keys_src = nullptr;
        ggml_tensor* kept_keys_dst = nullptr;
        ggml_tensor* kept_values_src = nullptr;
        ggml_tensor* kept_values_dst = nullptr;
        ggml_tensor* new_keys_src = nullptr;
        ggml_tensor* new_keys_dst = nullptr;
        ggml_tensor* new_values_src = nullptr;
        ggml_tensor* new_values_dst = nullptr;
    };

    // Declared so that views, graph, buffer and contexts go in that order.
    ggml_context_ptr state_context;
    ggml_backend_buffer_ptr state_buffer;
    MimiGraphHolder graph;
    ggml_context_ptr view_context;
    LogicalTensor input;
    LogicalTensor positions;
    LogicalTensor mask;
    std::vector<LayerWindow> layers;
    std::vector<int32_t> positions_host;
};

MimiTransformerRuntime::MimiTransformerRuntime(const runtime::SessionBackend& backend, uint64_t context_bytes,
                                               runtime::BackendKind backend_kind,
                                               const std::vector<TransformerLayerWeights>& layers,
                                               const MimiDecoderDimensions& dimensions, int64_t frames, int64_t context)
    : backend_(backend),
      frames_(frames),
      capacity_(std::max<int64_t>(context - 1, 0)),
      impl_(std::make_unique<Impl>()) {
    const int64_t d = dimensions.d_model;
    const int64_t heads = dimensions.num_heads;
    const int64_t head_dim = d / heads;
    const int64_t step_elems = heads * head_dim;
    const int64_t t = frames;
    // One slot less than the context, since the current frame takes the last place: context 250
    // gives 249 slots. At 0 there is no cache and each frame sees only itself.
    const int64_t c = capacity_;
    Impl& s = *impl_;
    ggml_backend_t handle = backend.backend.get();

    s.state_context = new_metadata_context(kStateContextBytes);
    if (!s.state_context) {
        throw std::runtime_error(kTransformerMessages.context_failed);
    }
    const modules::ModuleBuildContext state_ctx{s.state_context.get(), "mimi_transformer_runtime", backend_kind};
    s.input = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, TensorShape{1, d, t});
    s.positions = modules::new_logical_tensor(state_ctx, GGML_TYPE_I32, TensorShape{t});
    s.mask = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, TensorShape{1, 1, t, c + t});
    s.layers.resize(static_cast<size_t>(dimensions.num_layers));
    for (Impl::LayerWindow& layer : s.layers) {
        if (c > 0) {
            const TensorShape cache_shape{1, c, heads, head_dim};
            layer.past_keys = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, cache_shape).tensor;
            layer.past_values = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, cache_shape).tensor;
            layer.staging_keys = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, cache_shape).tensor;
            layer.staging_values = modules::new_logical_tensor(state_ctx, GGML_TYPE_F32, cache_shape).tensor;
        }
    }
    s.state_buffer.reset(ggml_backend_alloc_ctx_tensors(s.state_context.get(), handle));
    if (!s.state_buffer) {
        throw std::runtime_error("Mimi transformer context tensor allocation failed");
    }
    // Slots not yet filled take part in the attention arithmetic even though the mask hides them,
    // so they must hold finite numbers rather than whatever the memory contained.
    ggml_backend_buffer_clear(s.state_buffer.get(), 0);

    const modules::StreamingTransformerEncoderBlockConfig block_config(d, heads, dimensions.dim_feedforward,
                                                                       kMimiNormEps, false);
    build_mimi_graph(
        s.graph, handle, backend_kind, context_bytes, "mimi_transformer_runtime", kTransformerMessages,
        [&](const modules::ModuleBuildContext& ctx) {
            // The input is channel-major [1, d, t], while the blocks work on [1, t, d]; the output
            // is turned back in the same way after the last layer.
            LogicalTensor x = modules::TransposeModule({{0, 2, 1, 3}, 3}).build(ctx, s.input);
            for (size_t l = 0; l < s.layers.size(); ++l) {
                Impl::LayerWindow& layer = s.layers[l];
                std::optional<LogicalTensor> prefix_keys;
                std::optional<LogicalTensor> prefix_values;
                if (c > 0) {
                    const TensorShape cache_shape{1, c, heads, head_dim};
                    prefix_keys = modules::wrap_logical_tensor(layer.past_keys, cache_shape, GGML_TYPE_F32);
                    prefix_values = modules::wrap_logical_tensor(layer.past_values, cache_shape, GGML_TYPE_F32);
                }
                // All layers share the positions and the mask. layers.at throws if fewer weights
                // were supplied than num_layers asks for.
                const modules::StreamingLayerOutput block = modules::StreamingTransformerEncoderBlockModule::build(
                    block_config, ctx, x, s.positions, transformer_block_weights(ctx, layers.at(l), d), prefix_keys,
                    prefix_values, s.mask);
                x = block.output;
                // Tensors of their own (not views), so the allocator keeps them whole for the window copies.
                layer.new_keys = own_tensor(ctx, block.key);
                layer.new_values = own_tensor(ctx, block.value);
                ggml_set_output(layer.new_keys);
                ggml_set_output(layer.new_values);
            }
            LogicalTensor output =
                modules::materialize_logical_tensor(ctx, modules::TransposeModule({{0, 2, 1, 3}, 3}).build(ctx, x));
            ggml_set_output(output.tensor);
            s.graph.output = output;
            std::vector<ggml_tensor*> outputs{output.tensor};
            for (const Impl::LayerWindow& layer : s.layers) {
                outputs.push_back(layer.new_keys);
                outputs.push_back(layer.new_values);
            }
            return outputs;
        });

    if (c > 0) {
        s.view_context = new_metadata_context(static_cast<uint64_t>(s.layers.size() * 8 + 8) * ggml_tensor_overhead());
        if (!s.view_context) {
            throw std::runtime_error(kTransformerMessages.context_failed);
        }
        ggml_context* views = s.view_context.get();
        // Z is how many slots a chunk replaces. With C = 5 and T = 2, past steps 2..4 move to 0..2
        // and both new steps land in 3..4. With T = 8, Z is 5: nothing old is kept and only new
        // steps 3..7 go in.
        const int64_t z = std::min(t, c);
        for (Impl::LayerWindow& layer : s.layers) {
            if (c - z > 0) {
                layer.kept_keys_src = step_view(views, layer.past_keys, step_elems, z, c - z);
                layer.kept_keys_dst = step_view(views, layer.staging_keys, step_elems, 0, c - z);
                layer.kept_values_src = step_view(views, layer.past_values, step_elems, z, c - z);
                layer.kept_values_dst = step_view(views, layer.staging_values, step_elems, 0, c - z);
            }
            layer.new_keys_src = step_view(views, layer.new_keys, step_elems, t - z, z);
            layer.new_keys_dst = step_view(views, layer.staging_keys, step_elems, c - z, z);
            layer.new_values_src = step_view(views, layer.new_values, step_elems, t - z, z);
            layer.new_values_dst = step_view(views, layer.staging_values, step_elems, c - z, z);
        }
    }
    s.positions_host.assign(static_cast<size_t>(t), 0);
}

MimiTransformerRuntime::~MimiTransformerRuntime() = default;

// Starts a new stream at the given absolute position. With valid_past_ at 0 the mask hides the
// whole window, and level -1 matches no real count, so the next run is sure to write the mask.
void MimiTransformerRuntime::reset(int64_t start_position) {
    position_ = start_position;
    valid_past_ = 0;
    loaded_level_ = -1;
    ready_ = true;
    for (const Impl::LayerWindow& layer : impl_->layers) {
        if (layer.past_keys != nullptr) {
            ggml_backend_tensor_memset(layer.past_keys, 0, 0, ggml_nbytes(layer.past_keys));
            ggml_backend_tensor_memset(layer.past_values, 0, 0, ggml_nbytes(layer.past_values));
        }
    }
}

void MimiTransformerRuntime::run(const std::vector<float>& input, std::vector<float>& output) {
    Impl& s = *impl_;
    if (static_cast<int64_t>(input.size()) != s.input.shape.element_count()) {
        throw std::runtime_error("MimiTransformerRuntime input size mismatch");
    }
    if (!ready_) {
        throw std::runtime_error("MimiTransformerRuntime must be reset before run");
    }
    runtime::write_tensor_f32(s.input, input);
    // Positions are absolute and go on from the previous chunk, while window slots are relative;
    // after reset(0), chunks of 2 frames get 0, 1, then 2, 3.
    for (int64_t i = 0; i < frames_; ++i) {
        s.positions_host[static_cast<size_t>(i)] = static_cast<int32_t>(position_ + i);
    }
    runtime::write_tensor_i32(s.positions, s.positions_host);
    // The mask depends on valid_past_ alone, as the shapes are fixed. With 5 slots and chunks of 2
    // frames the count goes 0, 2, 4, 5 and stays there, so the upload stops after the fourth run.
    if (valid_past_ != loaded_level_) {
        runtime::write_tensor_f32(s.mask, build_window_attention_mask(frames_, capacity_, capacity_ + 1, valid_past_));
        loaded_level_ = valid_past_;
    }
    compute_mimi_graph(backend_, s.graph.graph, "Mimi transformer");
    runtime::read_tensor_f32(s.graph.output.tensor, output);

    if (capacity_ > 0) {
        // The kept steps' old and new places in the window can overlap, so the next window is put
        // together in staging and then copied back whole. The graph is bound to the past tensors,
        // so the two cannot simply trade places.
        for (const Impl::LayerWindow& layer : s.layers) {
            if (layer.kept_keys_src != nullptr) {
                ggml_backend_tensor_copy(layer.kept_keys_src, layer.kept_keys_dst);
                ggml_backend_tensor_copy(layer.kept_values_src, layer.kept_values_dst);
            }
            ggml_backend_tensor_copy(layer.new_keys_src, layer.new_keys_dst);
            ggml_backend_tensor_copy(layer.new_values_src, layer.new_values_dst);
            ggml_backend_tensor_copy(layer.staging_keys, layer.past_keys);
            ggml_backend_tensor_copy(layer.staging_values, layer.past_values);
        }
        // Position and count advance only after the compute and the copies, so an exception from
        // the compute leaves the window and the stream position at the previous chunk.
        valid_past_ = std::min(valid_past_ + frames_, capacity_);
    }
    position_ += frames_;
}

}  // namespace engine::models::mimi
