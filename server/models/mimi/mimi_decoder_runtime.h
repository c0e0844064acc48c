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
// on the CPU (chunked: the front latent by latent, the transformer in blocks of kMimiTransformerBlockFrames
// frames, the tail in chunks of transformer frames) and single graph (everything in one graph; chosen on
// devices other than the CPU). All three give the same audio up to float rounding. Step-by-step and chunked
// decoding can be fed one latent at a time as latents come (a stream): a stream gives exactly the samples
// of the same strategy over the same latents decoded at once, since the layers see the same chunks.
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
#include "models/mimi/mimi_frame_queue.h"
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

// Transformer frames per block of chunked decoding: the last block of a decode is padded with zero frames,
// whose outputs are dropped (attention is causal). Small blocks let a stream's transformer and tail follow
// its latents closely, and cost no more than long ones: each key is attended by fewer queries than the
// window holds.
inline constexpr int64_t kMimiTransformerBlockFrames = 64;

// One decode fed latent by latent: the carried state of every layer and, for chunked decoding, the frames
// waiting between layers whose chunk sizes differ. Made by MimiFullDecoderRuntime::begin_stream.
struct MimiDecodeStream {
    explicit MimiDecodeStream(const MimiDecoderDimensions& dimensions, bool chunked);
    bool chunked;
    MimiDecoderState state;
    bool started = false;         // the transformer was reset for this stream
    MimiFrameQueue upsampled;     // [d_model, *]: frames waiting for a transformer block
    MimiFrameQueue transformed;   // [d_model, *]: frames waiting for a tail chunk
    double front_ms = 0.0;        // chunked: time in the quantizer projection and the upsampling
    double transformer_ms = 0.0;  // chunked: time in the transformer blocks
    double tail_ms = 0.0;         // chunked: time in the tail graphs, their builds not counted
};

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

    // De-normalised latents, step-major (steps x latent_size), step by step as one stream; 120 S steps
    // samples are appended to `out`.
    void decode_step_by_step(const MimiDecoderBinding& binding, const std::vector<float>& latents, int64_t steps,
                             const MimiDecodeOptions& options, std::vector<float>& out);
    // De-normalised latents, step-major (steps x latent_size), through the chunked strategy as one stream;
    // 120 S steps samples are appended to `out`. Throws "Mimi full decoder chunk sizes must be positive"
    // before any work when a chunk option is below 1.
    void decode_full_chunked(const MimiDecoderBinding& binding, const std::vector<float>& latents, int64_t steps,
                             const MimiDecodeOptions& options, std::vector<float>& out);

    // A stream of the chunked strategy (`chunked`) or of step-by-step decoding, with a fresh state. Throws
    // the chunk-size message of decode_full_chunked for a chunked stream.
    MimiDecodeStream begin_stream(const MimiDecodeOptions& options, bool chunked) const;
    // The stream's next latent (latent_size de-normalised values): step by step, its 120 S samples are
    // appended to `out`; chunked, the samples of every tail chunk that the latents so far complete.
    void decode_stream_latent(const MimiDecoderBinding& binding, const float* latent, const MimiDecodeOptions& options,
                              MimiDecodeStream& stream, std::vector<float>& out);
    // Appends the samples the stream still holds back (chunked: its last transformer block and tail
    // chunk); the stream is then spent.
    void end_stream(const MimiDecoderBinding& binding, const MimiDecodeOptions& options, MimiDecodeStream& stream,
                    std::vector<float>& out);
    // Channel-major packed latents; `out` is replaced by the samples. Any backend (the CPU included,
    // where decode chooses the chunked strategy instead). Throws "Mimi full decoder runtime input size
    // mismatch" and the graph's build errors (a failed build keeps the previous graph).
    void decode_single_graph(const MimiDecoderBinding& binding, const std::vector<float>& packed, int64_t steps,
                             const MimiDecodeOptions& options, std::vector<float>& out, double pack_ms = 0.0);

    // Frame counts the slots were built for (-1 while empty), for tests of the reuse rule.
    int64_t step_transformer_frames() const { return step_transformer_.built_for; }
    int64_t single_graph_steps() const { return single_graph_steps_; }

private:
    // The transformer runtime of `slot` for graphs of `frames` frames, started afresh when the stream has
    // not used a transformer yet.
    MimiTransformerRuntime& stream_transformer(RuntimeSlot<MimiTransformerRuntime>& slot, int64_t frames,
                                               const MimiDecoderBinding& binding, const MimiDecodeOptions& options,
                                               MimiDecodeStream& stream);
    // One step of step-by-step decoding: 120 S samples appended to `out`.
    void decode_one_step(const MimiDecoderBinding& binding, const float* latent, const MimiDecodeOptions& options,
                         MimiDecodeStream& stream, std::vector<float>& out);
    // The quantizer projection and the upsampling of one latent: its [d_model, S] frames.
    std::vector<float> upsample_latent(const MimiDecoderBinding& binding, const float* latent,
                                       const MimiDecodeOptions& options, MimiDecoderState& state);
    // Chunked: the transformer on the oldest `count` frames waiting for it (at most one block), their outputs
    // queued for the tail.
    void transform_block(const MimiDecoderBinding& binding, const MimiDecodeOptions& options, int64_t count,
                         MimiDecodeStream& stream);
    // Chunked: the tail on the oldest `count` transformed frames (at most one chunk).
    void tail_chunk(const MimiDecoderBinding& binding, const MimiDecodeOptions& options, int64_t count,
                    MimiDecodeStream& stream, std::vector<float>& out);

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
    RuntimeSlot<MimiTransformerRuntime> block_transformer_;
    std::unique_ptr<MimiFullDecoderGraph> single_graph_;
    int64_t single_graph_steps_ = -1;
};

}  // namespace engine::models::mimi
