// The single-graph decoder: built from the graph modules once per step count, then rerun.
#include "models/mimi/mimi_single_graph_decoder.h"

#include <stdexcept>

#include "engine/modules/convolution.h"
#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/streaming_transformer.h"
#include "engine/runtime/tensor_io.h"
#include "models/mimi/mimi_conv_runtimes.h"
#include "models/mimi/mimi_transformer_runtime.h"

namespace engine::models::mimi {
namespace {

using modules::LogicalTensor;
using modules::TensorShape;

// Decodes a fixed number of latent steps in one graph that is built once and rerun. The
// constructor describes the chain from latents through upsampling, transformer and convolution
// tail, then writes what stays the same between runs: positions, mask and zeroed key and value
// prefixes. Each run writes only the latents, computes and reads the samples, so no state passes
// from one run to the next. Another step count needs another object, because the tensor lengths
// follow from it.
constexpr MimiGraphMessages kSingleGraphMessages{"Failed to initialize Mimi full decoder runtime context",
                                                 "Mimi full decoder graph allocation failed"};

// Samples the three transposed convolutions produce beyond 120 per frame: (12 - 6) 5 4 + (10 - 5) 4 + (8 - 4).
constexpr int64_t kStageOverhangSamples = 144;

// A tensor the host writes once at build time: kept whole by the allocator across runs.
LogicalTensor constant_input(const modules::ModuleBuildContext& ctx, int32_t type, const TensorShape& shape) {
    LogicalTensor tensor = modules::new_logical_tensor(ctx, type, shape);
    // The input flag gives the tensor its own place from the start; the output flag keeps the
    // allocator from handing that place to a later node once the tensor was last used.
    ggml_set_input(tensor.tensor);
    ggml_set_output(tensor.tensor);
    return tensor;
}

}  // namespace

MimiFullDecoderGraph::MimiFullDecoderGraph(const runtime::SessionBackend& backend, runtime::BackendKind kind,
                                           const MimiDecoderWeights& weights, const MimiDecoderDimensions& dimensions,
                                           int64_t steps, uint64_t context_bytes)
    : backend_(backend), dimensions_(dimensions), steps_(steps) {
    const int64_t s = dimensions.upsample_stride;
    const int64_t d = dimensions.d_model;
    frames_ = steps * s;
    // Fills the history up to a full attention window. If the window is 250 and S is 16, 10 steps
    // give 160 frames and a prefix of 90, while 16 steps give 256 frames and no prefix.
    prefix_frames_ = std::max<int64_t>(0, kMimiAttentionWindow - frames_);
    const int64_t head_dim = d / dimensions.num_heads;
    if (frames_ < 1) {
        throw std::runtime_error("Mimi full decoder runtime requires positive dimensions");
    }
    const int64_t t = frames_;
    const int64_t p = prefix_frames_;
    build_mimi_graph(
        graph_, backend.backend.get(), kind, context_bytes, "mimi_full_decoder_runtime", kSingleGraphMessages,
        [&](const modules::ModuleBuildContext& ctx) {
            // The lambda runs twice. Without clearing, the first pass's handles would stay in
            // front, and the zeroing after the build would write to tensors of a freed context.
            prefix_keys_.clear();
            prefix_values_.clear();
            graph_.input =
                modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape{1, dimensions.latent_size, steps});
            ggml_set_input(graph_.input.tensor);
            // [1, latent, steps] -> [1, d_model, steps] -> [1, d_model, T] (the overhang of S frames cut)
            LogicalTensor x = modules::Conv1dModule({dimensions.latent_size, d, 1, 1, 0, 1, false})
                                  .build(ctx, graph_.input, {weights.quantizer_output_proj, std::nullopt});
            x = modules::ConvTranspose1dModule({d, d, 2 * s, static_cast<int32_t>(s), 0, 1, false})
                    .build(ctx, x, {weights.upsample, std::nullopt});
            // The transposed convolution gives (steps - 1) x S + 2 S frames, S more than wanted:
            // 10 steps with S = 16 give 176, and the cut leaves 160.
            x = modules::SliceModule({2, 0, t}).build(ctx, x);
            positions_ = constant_input(ctx, GGML_TYPE_I32, TensorShape{t});
            // One column for each prefix frame and each current frame, since a layer's queries
            // look at the prefix keys as well as their own.
            mask_ = constant_input(ctx, GGML_TYPE_F32, TensorShape{1, 1, t, t + p});

            // Transformer over [1, T, d_model].
            x = modules::materialize_logical_tensor(ctx, modules::TransposeModule({{0, 2, 1, 3}, 3}).build(ctx, x));
            const modules::StreamingTransformerEncoderBlockConfig block_config(
                d, dimensions.num_heads, dimensions.dim_feedforward, kMimiNormEps, false);
            for (int64_t i = 0; i < dimensions.num_layers; ++i) {
                std::optional<LogicalTensor> prefix_key;
                std::optional<LogicalTensor> prefix_value;
                // When the frames alone fill the window there is no prefix: both optionals stay
                // empty and no zero-length tensor is made.
                if (p >= 1) {
                    const TensorShape prefix_shape{1, p, dimensions.num_heads, head_dim};
                    prefix_keys_.push_back(constant_input(ctx, GGML_TYPE_F32, prefix_shape));
                    prefix_values_.push_back(constant_input(ctx, GGML_TYPE_F32, prefix_shape));
                    prefix_key = prefix_keys_.back();
                    prefix_value = prefix_values_.back();
                }
                const auto& layer = weights.transformer.at(static_cast<size_t>(i));
                x = modules::StreamingTransformerEncoderBlockModule::build(block_config, ctx, x, positions_,
                                                                           transformer_block_weights(ctx, layer, d),
                                                                           prefix_key, prefix_value, mask_)
                        .output;
            }
            x = modules::TransposeModule({{0, 2, 1, 3}, 3}).build(ctx, x);

            // SEANet tail: [1, d_model, T] -> [1, 1, 120 T + 144]
            x = modules::StreamingConv1dModule({d, d, kMimiInputConvKernel, 1, 1, true, 0})
                    .build(ctx, x, {weights.conv0.weight, weights.conv0.bias});
            // Same order as kMimiDecoderStages, since the loop picks weights and stage sizes by
            // one index.
            const std::array<const modules::LinearWeights*, 3> convtr{&weights.convtr2, &weights.convtr5,
                                                                      &weights.convtr8};
            const std::array<const SEANetResBlockWeights*, 3> blocks{&weights.block3, &weights.block6, &weights.block9};
            int64_t channels = d;
            for (size_t i = 0; i < 3; ++i) {
                const MimiDecoderStage& stage = kMimiDecoderStages[i];
                x = modules::ELUModule().build(ctx, x);
                // No padding is cut here, so each stage gives length x stride + (kernel - stride):
                // 16 frames become 102, then 515, then 2064.
                x = modules::ConvTranspose1dModule(
                        {channels, stage.out_channels, stage.kernel_size, stage.stride, 0, 1, true})
                        .build(ctx, x, {convtr[i]->weight, convtr[i]->bias});
                x = build_seanet_residual_block(ctx, x, *blocks[i], stage.out_channels, stage.out_channels / 2);
                channels = stage.out_channels;
            }
            x = modules::ELUModule().build(ctx, x);
            x = modules::StreamingConv1dModule({channels, 1, kMimiOutputConvKernel, 1, 1, true, 0})
                    .build(ctx, x, {weights.conv11.weight, weights.conv11.bias});
            const int64_t n = x.shape.dims[2];
            if (n <= kStageOverhangSamples) {
                throw std::runtime_error("Mimi full decoder runtime trim exceeds output frames");
            }
            // The excess comes off the end, so sample 0 stays the start of the first frame. For 16
            // frames, 2064 - 144 = 1920 = 16 x 120.
            x = modules::SliceModule({2, 0, n - kStageOverhangSamples}).build(ctx, x);
            graph_.output = modules::materialize_logical_tensor(ctx, x);
            ggml_set_output(graph_.output.tensor);
            return std::vector<ggml_tensor*>{graph_.output.tensor};
        });

    ggml_backend_tensor_memset(graph_.input.tensor, 0, 0, ggml_nbytes(graph_.input.tensor));
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int64_t i = 0; i < t; ++i) {
        positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    }
    runtime::write_tensor_i32(positions_, positions);
    // Depends on the sizes alone, so writing it once is enough for every run.
    runtime::write_tensor_f32(mask_, build_window_attention_mask(t, p, kMimiAttentionWindow, 0));
    // Both lists grow together, one entry a layer, or are empty when there is no prefix. The zeros
    // stay for the life of the graph, so each run starts from the same blank history.
    for (size_t i = 0; i < prefix_keys_.size(); ++i) {
        ggml_backend_tensor_memset(prefix_keys_[i].tensor, 0, 0, ggml_nbytes(prefix_keys_[i].tensor));
        ggml_backend_tensor_memset(prefix_values_[i].tensor, 0, 0, ggml_nbytes(prefix_values_[i].tensor));
    }
}

void MimiFullDecoderGraph::run(const std::vector<float>& packed, std::vector<float>& out) {
    // Only the count can be checked; the values must already be channel-major, as
    // pack_latents_channel_major gives them.
    if (static_cast<int64_t>(packed.size()) != steps_ * dimensions_.latent_size) {
        throw std::runtime_error("Mimi full decoder runtime input size mismatch");
    }
    runtime::write_tensor_f32(graph_.input, packed);
    compute_mimi_graph(backend_, graph_.graph, "Mimi full decoder");
    runtime::read_tensor_f32(graph_.output.tensor, out);
}

}  // namespace engine::models::mimi
