// The per-layer convolution runtimes of the Mimi decoder's front, the host-side stream state the decoder
// carries between chunks, and the SEANet residual block as a graph builder.
//
// Each runtime owns one small ggml graph built once for a fixed chunk size and rerun for every chunk.
// Host buffers are channel-major float vectors of the logical shape [1, C, T]: element (c, t) at
// c T + t. What must survive from one chunk to the next (a causal convolution's left context, a
// transposed convolution's overlapping tail) lives in caller-owned state records that enter the graphs
// that carry them (the upsampler here, the tail sections in mimi_tail_graph.h) and come back advanced,
// so one stream decoded in chunks of any sizes gives the audio of one pass over the whole stream.
//
// Runtimes are built, run and destroyed on one thread; they start no threads (the CPU backend's
// workers run inside each computation). A failed computation throws; it never returns samples.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/modules/convolution.h"
#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_graph_holder.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

// Left context of a causal convolution on a stream: the last `history_frames` input frames.
struct ConvHistoryState {
    ConvHistoryState() = default;
    // Zero-filled history of channels x history_frames.
    ConvHistoryState(int64_t channels, int64_t history_frames);
    int64_t channels = 0;
    int64_t history_frames = 0;  // kernel_size - 1 for the decoder's causal layers
    std::vector<float> history;  // channels x history_frames, oldest frame first
};

// Overlapping tail of a transposed convolution on a stream: kernel_size - stride frames, bias removed.
struct OverlapState {
    OverlapState() = default;
    // Zero-filled buffer of channels x frames.
    OverlapState(int64_t channels, int64_t frames);
    int64_t channels = 0;
    int64_t frames = 0;
    std::vector<float> buffer;  // channels x frames
};

// 1-D convolution without padding over a fixed number of frames, any stride and dilation (the decoder's
// quantizer projection). Output frames: (frames - dilation (kernel - 1) - 1) / stride + 1.
class Conv1dRuntime {
public:
    // weight [out_channels, in_channels, kernel_size]; bias [out_channels] or none. Throws
    // "Failed to initialize conv1d runtime context", "Mimi conv1d context tensor allocation failed",
    // "Mimi conv1d graph allocation failed" and the module's configuration and shape messages.
    Conv1dRuntime(const runtime::SessionBackend& backend, runtime::BackendKind backend_kind, uint64_t context_bytes,
                  const modules::LogicalTensor& weight, const std::optional<modules::LogicalTensor>& bias,
                  int64_t in_channels, int64_t frames, int64_t out_channels, int64_t kernel_size, int32_t stride,
                  int32_t dilation);

    // Runs the graph on exactly in_channels x frames values. Throws "Conv1dRuntime input size mismatch"
    // before computing and "Mimi conv1d compute failed: <status>" when the computation fails.
    std::vector<float> run(const std::vector<float>& input);

    int64_t in_channels() const { return in_channels_; }
    int64_t frames() const { return frames_; }
    int64_t out_channels() const { return out_channels_; }
    int64_t output_frames() const { return output_frames_; }

private:
    const runtime::SessionBackend& backend_;
    int64_t in_channels_, frames_, out_channels_, kernel_size_;
    int32_t stride_, dilation_;
    int64_t output_frames_ = 0;
    MimiGraphHolder graph_;
};

// Channel-wise transposed 1-D convolution (the latent upsampler) through the dense diagonal kernel
// [channels, channels, kernel_size]; no bias. Carries its overlap through the graph: the previous tail
// is added onto the head and the last kernel_size - stride frames go back into the state for the next
// chunk, so a chunk of n frames gives n stride frames per channel.
class DepthwiseConvTranspose1dRuntime {
public:
    // Throws "Failed to initialize depthwise conv transpose runtime context", "Mimi depthwise conv
    // transpose context tensor allocation failed", "Mimi depthwise conv transpose graph allocation
    // failed" and the module's messages (an overlap longer than the chunk among them).
    DepthwiseConvTranspose1dRuntime(const runtime::SessionBackend& backend, runtime::BackendKind backend_kind,
                                    uint64_t context_bytes, const modules::LogicalTensor& weight, int64_t frames,
                                    int64_t channels, int64_t kernel_size, int32_t stride);

    // Throws "DepthwiseConvTranspose1dRuntime input size mismatch" before computing (state unchanged) and
    // "Mimi depthwise conv transpose compute failed: <status>".
    std::vector<float> run(const std::vector<float>& input, int64_t channels, int64_t frames, int64_t kernel_size,
                           int32_t stride, OverlapState& state);

    int64_t frames() const { return frames_; }

private:
    const runtime::SessionBackend& backend_;
    int64_t frames_, channels_, kernel_size_;
    int32_t stride_;
    MimiGraphHolder graph_;
    modules::LogicalTensor overlap_in_;   // [1, channels, kernel_size - stride]
    modules::LogicalTensor overlap_out_;  // the same, after this chunk
};

// A runtime slot: the runtime and the frame count it was built for (-1 while empty).
template <typename Runtime>
struct RuntimeSlot {
    std::unique_ptr<Runtime> runtime;
    int64_t built_for = -1;
};

// The same block inside a graph: x [1, dim, T] -> [1, dim, T], both convolutions causal with zero
// padding; both biases are required.
modules::LogicalTensor build_seanet_residual_block(const modules::ModuleBuildContext& module_context,
                                                   const modules::LogicalTensor& x,
                                                   const SEANetResBlockWeights& weights, int64_t dim, int64_t hidden);

}  // namespace engine::models::mimi
