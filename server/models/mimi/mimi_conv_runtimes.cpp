// The convolution runtimes' graphs and the SEANet residual block.
#include "models/mimi/mimi_conv_runtimes.h"

#include <stdexcept>

#include "engine/modules/elementwise_modules.h"
#include "engine/runtime/tensor_io.h"

namespace engine::models::mimi {
namespace {

using modules::LogicalTensor;
using modules::TensorShape;

// The two texts reach the caller as exception messages that the header spells out, so changing the
// wording here changes a documented contract.
constexpr MimiGraphMessages kConv1dMessages{"Failed to initialize conv1d runtime context",
                                            "Mimi conv1d graph allocation failed"};
constexpr MimiGraphMessages kDepthwiseMessages{"Failed to initialize depthwise conv transpose runtime context",
                                               "Mimi depthwise conv transpose graph allocation failed"};

// An input [1, channels, frames] marked as a graph input.
LogicalTensor new_input(const modules::ModuleBuildContext& ctx, int64_t channels, int64_t frames) {
    LogicalTensor input = modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape{1, channels, frames});
    // The input flag makes ggml's allocator place this tensor at the start of the graph, at an
    // address no other input shares, so values written before a run are still there when computing
    // begins.
    ggml_set_input(input.tensor);
    return input;
}

// Marks the result as the graph output, densified so that it reads back in channel-major order.
LogicalTensor mark_output(const modules::ModuleBuildContext& ctx, const LogicalTensor& result) {
    LogicalTensor output = modules::materialize_logical_tensor(ctx, result);
    // Without the output flag the allocator could reuse this memory for a later node, and the read
    // after the computation would return other data.
    ggml_set_output(output.tensor);
    return output;
}

// Needs a tensor that already has backend memory, so the constructors call it only after
// build_mimi_graph returns. All-zero bytes are 0.0 in F32.
void write_zeros(const LogicalTensor& tensor) {
    ggml_backend_tensor_memset(tensor.tensor, 0, 0, ggml_nbytes(tensor.tensor));
}

}  // namespace

// The names with a trailing underscore are the parameters here, not members as in the runtime
// classes. The vector value-initializes its elements: 2 channels with 6 history frames give 12
// zeros, which is silence before the stream starts.
ConvHistoryState::ConvHistoryState(int64_t channels_, int64_t history_frames_)
    : channels(channels_), history_frames(history_frames_), history(static_cast<size_t>(channels_ * history_frames_)) {}

OverlapState::OverlapState(int64_t channels_, int64_t frames_)
    : channels(channels_), frames(frames_), buffer(static_cast<size_t>(channels_ * frames_)) {}

// The backend is kept by reference, so it must outlive the runtime. Every size is fixed here, and
// another chunk length needs another runtime.
Conv1dRuntime::Conv1dRuntime(const runtime::SessionBackend& backend, runtime::BackendKind backend_kind,
                             uint64_t context_bytes, const LogicalTensor& weight,
                             const std::optional<LogicalTensor>& bias, int64_t in_channels, int64_t frames,
                             int64_t out_channels, int64_t kernel_size, int32_t stride, int32_t dilation)
    : backend_(backend),
      in_channels_(in_channels),
      frames_(frames),
      out_channels_(out_channels),
      kernel_size_(kernel_size),
      stride_(stride),
      dilation_(dilation) {
    const modules::Conv1dConfig config(in_channels, out_channels, kernel_size, stride, 0, dilation, bias.has_value());
    build_mimi_graph(
        graph_, backend.backend.get(), backend_kind, context_bytes, "mimi_conv1d_runtime", kConv1dMessages,
        [&](const modules::ModuleBuildContext& ctx) {
            // The graph's tensors can only be created once a build context exists, so the callback
            // fills in the members that run uses later.
            graph_.input = new_input(ctx, in_channels, frames);
            graph_.output = mark_output(ctx, modules::Conv1dModule(config).build(ctx, graph_.input, {weight, bias}));
            return std::vector<ggml_tensor*>{graph_.output.tensor};
        });
    // Taken from the built shape instead of being computed again. With 10 frames, kernel 3,
    // dilation 2 and stride 1 it is (10 - 4 - 1) / 1 + 1 = 6.
    output_frames_ = graph_.output.shape.dims[2];
    write_zeros(graph_.input);
}

std::vector<float> Conv1dRuntime::run(const std::vector<float>& input) {
    // The graph cannot take a shorter chunk: 2 channels by 5 frames accept exactly 10 values.
    if (static_cast<int64_t>(input.size()) != in_channels_ * frames_) {
        throw std::runtime_error("Conv1dRuntime input size mismatch");
    }
    runtime::write_tensor_f32(graph_.input, input);
    compute_mimi_graph(backend_, graph_.graph, "Mimi conv1d");
    return runtime::read_tensor_f32(graph_.output.tensor);
}

DepthwiseConvTranspose1dRuntime::DepthwiseConvTranspose1dRuntime(const runtime::SessionBackend& backend,
                                                                 runtime::BackendKind backend_kind,
                                                                 uint64_t context_bytes, const LogicalTensor& weight,
                                                                 int64_t frames, int64_t channels, int64_t kernel_size,
                                                                 int32_t stride)
    : backend_(backend), frames_(frames), channels_(channels), kernel_size_(kernel_size), stride_(stride) {
    const modules::ConvTranspose1dConfig config(channels, channels, kernel_size, stride, 0, 1, false);
    // Runs before the graph is built, so a weight of the wrong shape throws before any graph
    // memory is requested.
    weight.expect_shape(TensorShape{channels, channels, kernel_size}, "weight");
    build_mimi_graph(graph_, backend.backend.get(), backend_kind, context_bytes, "depthwise_convtranspose_runtime",
                     kDepthwiseMessages, [&](const modules::ModuleBuildContext& ctx) {
                         graph_.input = new_input(ctx, channels, frames);
                         overlap_in_ = new_input(ctx, channels, kernel_size - stride);
                         // The full transposed output splits into head and tail. For 3 frames,
                         // kernel 4 and stride 2 it spans (3 - 1) * 2 + 4 = 8 frames: 6 go to the
                         // head and 2 to the tail.
                         const modules::ConvTransposeStreamOutput streamed =
                             modules::ConvTranspose1dModule(config).build_channel_wise_streaming(ctx, graph_.input,
                                                                                                 weight, overlap_in_);
                         overlap_out_ = streamed.tail;
                         ggml_set_output(overlap_out_.tensor);
                         graph_.output = mark_output(ctx, streamed.head);
                         // Both results are listed because the tail need not lie on the path to
                         // the head, and run reads both.
                         return std::vector<ggml_tensor*>{overlap_out_.tensor, graph_.output.tensor};
                     });
    write_zeros(graph_.input);
}

std::vector<float> DepthwiseConvTranspose1dRuntime::run(const std::vector<float>& input, int64_t channels,
                                                        int64_t frames, int64_t kernel_size, int32_t stride,
                                                        OverlapState& state) {
    // The sizes passed in are only compared with those the graph was built for. The state must
    // hold channels * (kernel_size - stride) values, so 2 channels, kernel 4 and stride 2 need 4.
    if (static_cast<int64_t>(input.size()) != channels_ * frames_ || channels != channels_ || frames != frames_ ||
        kernel_size != kernel_size_ || stride != stride_ ||
        static_cast<int64_t>(state.buffer.size()) != ggml_nelements(overlap_in_.tensor)) {
        throw std::runtime_error("DepthwiseConvTranspose1dRuntime input size mismatch");
    }
    runtime::write_tensor_f32(graph_.input, input);
    // The overlap is loaded on every run, so no stream data has to survive inside the graph and
    // one runtime can serve several streams in turn, each with its own state.
    runtime::write_tensor_f32(overlap_in_, state.buffer);
    compute_mimi_graph(backend_, graph_.graph, "Mimi depthwise conv transpose");
    // The state advances only after the computation has succeeded; if that throws, the buffer
    // still holds the previous tail.
    runtime::read_tensor_f32(overlap_out_.tensor, state.buffer);
    return runtime::read_tensor_f32(graph_.output.tensor);
}

LogicalTensor build_seanet_residual_block(const modules::ModuleBuildContext& module_context, const LogicalTensor& x,
                                          const SEANetResBlockWeights& weights, int64_t dim, int64_t hidden) {
    // The activation feeds only the convolution branch; x itself stays untouched for the final
    // addition.
    const LogicalTensor a = modules::ELUModule().build(module_context, x);
    const modules::StreamingConv1dModule first({dim, hidden, kMimiResidualKernel, 1, 1, true, 0});
    const LogicalTensor h = modules::ELUModule().build(
        module_context, first.build(module_context, a, {weights.conv1.weight, weights.conv1.bias}));
    // Kernel 1 needs no left context and maps hidden channels back to dim. With stride 1 in both
    // convolutions the branch keeps the shape of x, which the residual addition relies on.
    const modules::StreamingConv1dModule second({hidden, dim, 1, 1, 1, true, 0});
    const LogicalTensor z = second.build(module_context, h, {weights.conv3.weight, weights.conv3.bias});
    return modules::ResidualAddModule().build(module_context, x, z);
}

}  // namespace engine::models::mimi
