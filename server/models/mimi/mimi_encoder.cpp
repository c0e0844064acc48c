// The encoder's one graph over a whole recording: built, run and freed per call.
#include "models/mimi/mimi_encoder.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "engine/core/log.h"
#include "engine/modules/convolution.h"
#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/linear.h"
#include "engine/modules/streaming_transformer.h"
#include "engine/runtime/tensor_io.h"
#include "models/mimi/mimi_conv_runtimes.h"
#include "models/mimi/mimi_graph_holder.h"
#include "models/mimi/mimi_transformer_runtime.h"

namespace engine::models::mimi {
namespace {

using modules::LogicalTensor;
using modules::TensorShape;

// Turns a whole reference recording into speaker latents in a single pass. The sample count is
// checked against a limit derived from memory, a graph of convolutions, transformer and projection
// is described and allocated, then the inputs are written, the graph is computed and the output is
// read back. The graph-building lambda runs twice inside build_mimi_graph, so the handles it
// stores outside itself are those of the last pass. Inputs can be written only after that call,
// since the tensors have no memory before it.
constexpr const char* kLabel = "mimi_encoder.encode_audio_prompt";
constexpr int64_t kSamplesPerFrame = 120;  // the convolution strides 4, 5 and 6
constexpr int64_t kDownsampleKernel = 32;
constexpr int32_t kDownsampleStride = 16;
// The transformer attends over the whole recording at once: its scores take heads x T x T floats. Longer
// recordings are refused rather than left to exhaust memory.
constexpr uint64_t kAttentionScoreBudgetBytes = 2ull << 30;

// Finds the largest T with heads x T x T x 4 bytes within the budget by stepping up from 1. With 8
// heads the bound is T x T <= 2^26, so the result is 8192 frames; 16 heads lower it to 5792.
int64_t max_transformer_frames(int64_t heads) {
    int64_t frames = 1;
    while (static_cast<uint64_t>(heads) * static_cast<uint64_t>((frames + 1) * (frames + 1)) * sizeof(float) <=
           kAttentionScoreBudgetBytes) {
        ++frames;
    }
    return frames;
}

// A causal convolution with zero padding (replicate for the downsampling).
LogicalTensor conv(const modules::ModuleBuildContext& ctx, const LogicalTensor& x, const modules::LinearWeights& w,
                   int64_t in, int64_t out, int64_t kernel, int32_t stride,
                   modules::StreamingPadMode pad = modules::StreamingPadMode::zero) {
    return modules::StreamingConv1dModule({in, out, kernel, stride, 1, w.bias.has_value(), static_cast<int32_t>(pad)})
        .build(ctx, x, {w.weight, w.bias});
}

}  // namespace

// For 8 heads this is 8192 x 120 = 983040 samples, which the downsampling later turns into 512
// vectors.
int64_t max_encoder_samples(int64_t num_heads) {
    return max_transformer_frames(num_heads) * kSamplesPerFrame;
}

std::vector<float> pad_audio_samples(std::vector<float> samples, int64_t multiple) {
    if (multiple < 1) {
        throw std::runtime_error("audio sample padding multiple must be positive");
    }
    const auto m = static_cast<size_t>(multiple);
    // Rounds the length up in integer arithmetic: 2000 samples with a multiple of 1920 give (2000
    // + 1919) / 1920 = 2 blocks, so 3840 samples, while 1920 samples give 1 block and stay as they
    // are.
    samples.resize((samples.size() + m - 1) / m * m, 0.0f);
    return samples;
}

void encode_audio_prompt(EncodedAudioPrompt& result, const runtime::SessionBackend& backend, runtime::BackendKind kind,
                         const MimiEncoderConfig& config, const MimiEncoderWeights& weights,
                         const LogicalTensor& speaker_proj, const std::vector<float>& samples, uint64_t context_bytes) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t max_samples = max_encoder_samples(config.num_heads);
    if (n > max_samples) {
        throw std::runtime_error(std::string(kLabel) + " recording of " + std::to_string(n) +
                                 " samples exceeds the encoder's capacity of " + std::to_string(max_samples) +
                                 " samples");
    }
    const int64_t nf = config.n_filters;
    const int64_t dim = config.dimension;

    // The holder is local, so its destructor frees the graph on return and on a throw from the
    // steps below.
    MimiGraphHolder graph;
    // These three are filled by the lambda and read after it. Its first pass leaves handles into
    // the measuring context, which is then freed; the second pass overwrites them with tensors
    // that get memory.
    LogicalTensor positions;
    LogicalTensor mask;
    int64_t frames = 0;
    build_mimi_graph(graph, backend.backend.get(), kind, context_bytes, "pocket_tts",
                     {"Failed to initialize ggml context", "mimi_encoder.encode_audio_prompt graph allocation failed"},
                     [&](const modules::ModuleBuildContext& ctx) {
                         graph.input = modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 1, n});
                         ggml_set_input(graph.input.tensor);
                         const auto elu = [&](const LogicalTensor& x) { return modules::ELUModule().build(ctx, x); };
                         // SEANet: [1, 1, N] -> [1, D, N / 120]
                         LogicalTensor x = conv(ctx, graph.input, weights.conv0, 1, nf, 7, 1);
                         x = build_seanet_residual_block(ctx, x, weights.block1, nf, nf / 2);
                         // With the default widths, 1920 samples of 64 channels become 480 frames
                         // of 128, then 96 of 256, then 16 of 512. Each of these three kernels is
                         // twice its stride.
                         x = conv(ctx, elu(x), weights.conv3, nf, 2 * nf, 8, 4);
                         x = build_seanet_residual_block(ctx, x, weights.block4, 2 * nf, nf);
                         x = conv(ctx, elu(x), weights.conv6, 2 * nf, 4 * nf, 10, 5);
                         x = build_seanet_residual_block(ctx, x, weights.block7, 4 * nf, 2 * nf);
                         x = conv(ctx, elu(x), weights.conv9, 4 * nf, dim, 12, 6);
                         x = conv(ctx, elu(x), weights.conv11, dim, dim, 3, 1);

                         // Transformer with a causal window of `context` frames: [1, D, T] -> [1, D, T]
                         frames = x.shape.dims[2];
                         // Both are sized from the length the convolutions actually gave, so they
                         // match the transformer's input without a second calculation.
                         positions = modules::new_logical_tensor(ctx, GGML_TYPE_I32, TensorShape{frames});
                         mask = modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 1, frames, frames});
                         ggml_set_input(positions.tensor);
                         ggml_set_input(mask.tensor);
                         // Made inside the lambda so that each pass collects only its own layers;
                         // a list kept outside would also hold those of the first pass.
                         modules::StreamingProjectedTransformerWeights stack;
                         for (int64_t l = 0; l < config.num_layers; ++l) {
                             stack.layers.push_back(
                                 transformer_block_weights(ctx, weights.transformer.at(static_cast<size_t>(l)), dim));
                         }
                         const modules::StreamingProjectedTransformerConfig transformer_config(
                             dim, dim, dim, config.num_heads, config.dim_feedforward, config.num_layers, 1e-5f, false);
                         x = modules::StreamingProjectedTransformerModule::build(transformer_config, ctx, x, positions,
                                                                                 stack, std::nullopt, mask)
                                 .output;

                         // Downsampling with the first frame replicated in front, then the speaker projection:
                         // [1, D, T] -> [1, inner, T / 16] -> [1, T / 16, flow_d_model]
                         x = conv(ctx, modules::materialize_logical_tensor(ctx, x), weights.downsample, dim,
                                  config.inner_dim, kDownsampleKernel, kDownsampleStride,
                                  modules::StreamingPadMode::replicate);
                         // The projection works along the last dimension, so the channels move
                         // there. Each vector's values then lie together, which makes the flat
                         // read-back frame-major.
                         x = modules::TransposeModule({{0, 2, 1, 3}, 3}).build(ctx, x);
                         x = modules::LinearModule({config.inner_dim, config.flow_d_model, false})
                                 .build(ctx, modules::materialize_logical_tensor(ctx, x), {speaker_proj, std::nullopt});
                         graph.output = modules::materialize_logical_tensor(ctx, x);
                         ggml_set_output(graph.output.tensor);
                         return std::vector<ggml_tensor*>{graph.output.tensor};
                     });

    runtime::write_tensor_f32(graph.input, samples);
    std::vector<int32_t> position_values(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        position_values[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    }
    runtime::write_tensor_i32(positions, position_values);
    // No frames come before the recording, so the prefix count is 0 and the mask is square, T x T.
    runtime::write_tensor_f32(mask, build_window_attention_mask(frames, 0, config.context, 0));
    compute_mimi_graph(backend, graph.graph, kLabel);

    // Read into a local first: a failed computation or read throws before result is touched.
    std::vector<float> latents = runtime::read_tensor_f32(graph.output.tensor);
    // Must come before the move, which takes the values away. At the default width, 3840 samples
    // give 2048 floats, so 2 frames.
    result.frames = static_cast<int64_t>(latents.size()) / config.flow_d_model;
    result.latents = std::move(latents);
    core::log_timing(
        "pocket_tts.mimi_encoder_ms",
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e6);
}

}  // namespace engine::models::mimi
