// The Mimi decoder runtime: the layer runtimes and the single graph a session builds lazily and reuses,
// the streaming state of one decode, and the three decoding strategies.
//
// Architecture (channels-first [channels, frames], S the upsampling stride, T = steps S frames):
// quantizer projection (1x1, latent_size -> d_model), depthwise upsampling (kernel 2S, stride S),
// transformer (window 250), input convolution (kernel 7), three stages of ELU + transposed convolution
// (d_model -> 256 -> 128 -> 64, strides 6, 5, 4) + residual unit, ELU + output convolution (64 -> 1,
// kernel 3). One latent step gives 120 S samples.
//
// Strategies: step by step (one latent at a time through the layer runtimes, the streaming path), full
// on the CPU (front over all steps at once, tail in chunks of transformer frames) and single graph
// (everything in one graph; chosen on devices other than the CPU). All three give the same audio.
//
// One thread at a time; a decode never continues the audio of an earlier one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_conv_runtimes.h"
#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_transformer_runtime.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

class MimiFullDecoderGraph;
class MimiTailGraph;

// What a decode reads of a session: its backend, the weights' backend kind and the decoder weights.
struct MimiDecoderBinding {
    const runtime::SessionBackend& backend;
    runtime::BackendKind kind;
    const MimiDecoderWeights& weights;
};

// Graph context sizes and the chunking of full decoding on the CPU.
struct MimiDecodeOptions {
    uint64_t conv_context_bytes = 32ull << 20;         // every per-layer convolution runtime
    uint64_t transformer_context_bytes = 96ull << 20;  // the per-layer transformer runtime
    uint64_t tail_context_bytes = 512ull << 20;        // with the two above, the single graph's context
    int64_t full_chunk_frames = 90;                    // transformer frames per tail chunk (at least 1)
    int64_t stage2_chunk_frames = 900;                 // stage-2 input frames per sub-chunk (at least 1)
    bool use_full_mimi = true;                         // false: step by step
};

// The streaming state of one decode, zero-filled when made.
struct MimiDecoderState {
    OverlapState upsample_overlap;  // d_model x S
    int64_t transformer_start_position = 0;
    ConvHistoryState input_history;                  // d_model x 6
    std::array<OverlapState, 3> stage_overlaps;      // (256, 6), (128, 5), (64, 4)
    std::array<ConvHistoryState, 3> residual_first;  // (256, 2), (128, 2), (64, 2)
    ConvHistoryState output_history;                 // 64 x 2
};

MimiDecoderState make_decoder_state(const MimiDecoderDimensions& dimensions);

// The runtime cache key: the assets' identity, the backend, its thread count and the context sizes.
struct MimiDecoderRuntimeKey {
    const void* assets = nullptr;
    const runtime::SessionBackend* backend = nullptr;
    int32_t threads = 0;
    uint64_t conv_context_bytes = 0;
    uint64_t transformer_context_bytes = 0;
    uint64_t tail_context_bytes = 0;
    friend bool operator==(const MimiDecoderRuntimeKey&, const MimiDecoderRuntimeKey&) = default;
};

class MimiFullDecoderRuntime {
public:
    MimiFullDecoderRuntime(const MimiDecoderDimensions& dimensions, const MimiDecoderRuntimeKey& key);
    ~MimiFullDecoderRuntime();
    MimiFullDecoderRuntime(const MimiFullDecoderRuntime&) = delete;
    MimiFullDecoderRuntime& operator=(const MimiFullDecoderRuntime&) = delete;

    const MimiDecoderRuntimeKey& key() const { return key_; }

    // De-normalised latents, step-major (steps x latent_size); samples are appended to `out`.
    void decode_step_by_step(const MimiDecoderBinding& binding, const std::vector<float>& latents, int64_t steps,
                             const MimiDecodeOptions& options, MimiDecoderState& state, std::vector<float>& out);
    // One step of the same: `latent` holds latent_size de-normalised values; `stream_start` marks the first
    // step of a stream (the transformer starts afresh). 120 S samples are appended to `out`.
    void decode_one_step(const MimiDecoderBinding& binding, const float* latent, const MimiDecodeOptions& options,
                         bool stream_start, MimiDecoderState& state, std::vector<float>& out);
    // Channel-major packed latents (latent_size x steps); samples are appended to `out`. pack_ms: the
    // caller's packing time, logged with the strategy's timings. Throws "Mimi full decoder chunk sizes must
    // be positive" before any work when a chunk option is below 1.
    void decode_full_chunked(const MimiDecoderBinding& binding, const std::vector<float>& packed, int64_t steps,
                             const MimiDecodeOptions& options, MimiDecoderState& state, std::vector<float>& out,
                             double pack_ms = 0.0);
    // Channel-major packed latents; `out` is replaced by the samples. Any backend (the CPU included,
    // where decode chooses the chunked strategy instead). Throws "Mimi full decoder runtime input size
    // mismatch" and the graph's build errors (a failed build keeps the previous graph).
    void decode_single_graph(const MimiDecoderBinding& binding, const std::vector<float>& packed, int64_t steps,
                             const MimiDecodeOptions& options, std::vector<float>& out, double pack_ms = 0.0);

    // Frame counts the slots were built for (-1 while empty), for tests of the reuse rule.
    int64_t step_transformer_frames() const { return step_transformer_.built_for; }
    int64_t single_graph_steps() const { return single_graph_steps_; }

private:
    // Input convolution, the three stages and the output convolution on [d_model, frame_count]
    // transformer frames (stage 2 in sub-chunks of options.stage2_chunk_frames), one tail graph per
    // section and sub-chunk; appends the samples and adds the time spent to *duration_ms when given.
    void run_tail(const MimiDecoderBinding& binding, const std::vector<float>& frames, int64_t frame_count,
                  const MimiDecodeOptions& options, MimiDecoderState& state, std::vector<float>& out,
                  double* duration_ms);

    MimiDecoderDimensions dimensions_;
    MimiDecoderRuntimeKey key_;
    // Slots in declaration order; destroyed in reverse (the single graph first).
    RuntimeSlot<DepthwiseConvTranspose1dRuntime> step_upsample_;
    RuntimeSlot<Conv1dRuntime> step_quantizer_;
    RuntimeSlot<MimiTransformerRuntime> step_transformer_;
    RuntimeSlot<MimiTailGraph> upper_tail_;
    RuntimeSlot<MimiTailGraph> lower_tail_;
    RuntimeSlot<Conv1dRuntime> full_quantizer_;
    RuntimeSlot<DepthwiseConvTranspose1dRuntime> full_upsample_;
    RuntimeSlot<MimiTransformerRuntime> full_transformer_;
    std::unique_ptr<MimiFullDecoderGraph> single_graph_;
    int64_t single_graph_steps_ = -1;
};

}  // namespace engine::models::mimi
