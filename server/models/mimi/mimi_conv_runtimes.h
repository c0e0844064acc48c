// The per-layer convolution runtimes of the Mimi decoder's front, the host-side stream state the decoder
// carries between chunks, and the SEANet residual block as a graph builder.
//
// Each runtime owns one small ggml graph built once for a fixed chunk size and rerun for every chunk.
// Host buffers are channel-major float vectors of the logical shape [1, C, T]: element (c, t) at
// c T + t. What must survive from one chunk to the next (a causal convolution's left context, a
// transposed convolution's overlapping tail) lives in caller-owned state records passed to every run,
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
    int64_t history_frames = 0;  // kernel_size - 1 for the decoder's stride-1 layers, 0 for 1x1
    std::vector<float> history;  // channels x history_frames, oldest frame first
    std::vector<float> scratch;  // reused join of history and chunk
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

// Causal 1-D convolution without padding, any stride and dilation. `frames` counts the history
// frames put in front of each chunk. Output frames: (frames - dilation (kernel - 1) - 1) / stride + 1.
class Conv1dRuntime {
public:
    // weight [out_channels, in_channels, kernel_size]; bias [out_channels] or none. Throws
    // "Failed to initialize conv1d runtime context", "Mimi conv1d context tensor allocation failed",
    // "Mimi conv1d graph allocation failed" and the module's configuration and shape messages.
    Conv1dRuntime(const runtime::SessionBackend& backend, runtime::BackendKind backend_kind, uint64_t context_bytes,
                  const modules::LogicalTensor& weight, const std::optional<modules::LogicalTensor>& bias,
                  int64_t in_channels, int64_t frames, int64_t out_channels, int64_t kernel_size, int32_t stride,
                  int32_t dilation);

    // input: channels x chunk_frames values without history. With a history (history_frames >= 1) the
    // history and the chunk are joined, history_frames + chunk_frames must equal the construction
    // frames, and the history becomes the last history_frames frames of the join. Throws
    // "Conv1dRuntime input size mismatch" before computing (history unchanged) and
    // "Mimi conv1d compute failed: <status>" when the computation fails.
    std::vector<float> run(const std::vector<float>& input, int64_t channels, int64_t chunk_frames,
                           ConvHistoryState& state);
    // Runs the graph on exactly in_channels x frames values (no history).
    std::vector<float> run(const std::vector<float>& input);

    int64_t in_channels() const { return in_channels_; }
    int64_t frames() const { return frames_; }
    int64_t out_channels() const { return out_channels_; }
    int64_t output_frames() const { return output_frames_; }

private:
    std::vector<float> compute(const float* values, size_t count);

    const runtime::SessionBackend& backend_;
    int64_t in_channels_, frames_, out_channels_, kernel_size_;
    int32_t stride_, dilation_;
    int64_t output_frames_ = 0;
    MimiGraphHolder graph_;
};

// Channel-wise transposed 1-D convolution (the latent upsampler) through the dense diagonal kernel
// [channels, channels, kernel_size]; no bias. Carries its overlap: the previous tail is added onto
// the head and the last kernel_size - stride frames are kept for the next chunk.
class DepthwiseConvTranspose1dRuntime {
public:
    // Throws "Failed to initialize depthwise conv transpose runtime context", "Mimi depthwise conv
    // transpose context tensor allocation failed", "Mimi depthwise conv transpose graph allocation
    // failed" and the module's messages.
    DepthwiseConvTranspose1dRuntime(const runtime::SessionBackend& backend, runtime::BackendKind backend_kind,
                                    uint64_t context_bytes, const modules::LogicalTensor& weight, int64_t frames,
                                    int64_t channels, int64_t kernel_size, int32_t stride);

    // Throws "DepthwiseConvTranspose1dRuntime input size mismatch" and "Mimi depthwise conv transpose
    // compute failed: <status>".
    std::vector<float> run(const std::vector<float>& input, int64_t channels, int64_t frames, int64_t kernel_size,
                           int32_t stride, OverlapState& state);

    int64_t frames() const { return frames_; }

private:
    const runtime::SessionBackend& backend_;
    int64_t frames_, channels_, kernel_size_;
    int32_t stride_;
    MimiGraphHolder graph_;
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
