// The decoder runtime's slots, the per-decode state, and the two strategies built on the layer runtimes:
// step by step and full decoding on the CPU.
#include "models/mimi/mimi_decoder_runtime.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "models/mimi/mimi_single_graph_decoder.h"
#include "models/mimi/mimi_tail_graph.h"

namespace engine::models::mimi {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

// The slot's runtime for `frames`, rebuilt when empty or built for another count; a failed build
// propagates and leaves the slot as it was.
template <typename Runtime, typename... Args>
Runtime& slot_runtime(RuntimeSlot<Runtime>& slot, int64_t frames, Args&&... args) {
    // The frame count alone decides reuse; the other arguments matter just when a build happens,
    // so a slot's callers have to keep passing the same backend, weights and sizes. A rebuild
    // destroys the former runtime and ends any reference to it.
    if (!slot.runtime || slot.built_for != frames) {
        // Built beside the old runtime, not in its place, so both exist for a moment and a throw
        // here reaches neither assignment below.
        auto fresh = std::make_unique<Runtime>(std::forward<Args>(args)...);
        slot.runtime = std::move(fresh);
        slot.built_for = frames;
    }
    return *slot.runtime;
}

// Frames [start, start + count) of every channel of a channel-major [channels, total] buffer.
std::vector<float> gather_frames(const std::vector<float>& source, int64_t channels, int64_t total, int64_t start,
                                 int64_t count) {
    std::vector<float> chunk(static_cast<size_t>(channels * count));
    for (int64_t c = 0; c < channels; ++c) {
        // Channel c starts at c * total in the source and at c * count in the chunk. With total 5,
        // start 3 and count 2, channel 1 is copied from index 8 to index 2. The caller keeps start
        // + count within total.
        std::copy_n(source.begin() + c * total + start, count, chunk.begin() + c * count);
    }
    return chunk;
}

}  // namespace

MimiDecoderState make_decoder_state(const MimiDecoderDimensions& dimensions) {
    MimiDecoderState state;
    const int64_t s = dimensions.upsample_stride;
    // A transposed convolution leaves kernel - stride output frames unfinished until the next
    // input. With kernel 2S and stride S that is S frames, 16 for a stride of 16.
    state.upsample_overlap = OverlapState(dimensions.d_model, std::max<int64_t>(0, 2 * s - s));
    // A causal convolution of kernel k needs the k - 1 frames before its chunk; the zeros held at
    // first stand for the silence before the decode.
    state.input_history = ConvHistoryState(dimensions.d_model, kMimiInputConvKernel - 1);
    for (size_t i = 0; i < 3; ++i) {
        const MimiDecoderStage& stage = kMimiDecoderStages[i];
        // Kernel minus stride again: 12 - 6 = 6, 10 - 5 = 5 and 8 - 4 = 4 frames, on the channels
        // the stage puts out.
        state.stage_overlaps[i] = OverlapState(stage.out_channels, stage.kernel_size - stage.stride);
        state.residual_first[i] = ConvHistoryState(stage.out_channels, kMimiResidualKernel - 1);
    }
    state.output_history = ConvHistoryState(kMimiDecoderStages[2].out_channels, kMimiOutputConvKernel - 1);
    return state;
}

// Builds no graph: the slots stay empty until a decode first needs them, so weights and backend
// arrive with each call's binding.
MimiFullDecoderRuntime::MimiFullDecoderRuntime(const MimiDecoderDimensions& dimensions,
                                               const MimiDecoderRuntimeKey& key)
    : dimensions_(dimensions), key_(key) {}

// Defined here because the header merely declares the graph classes, and their unique_ptr deleters
// need the complete types.
MimiFullDecoderRuntime::~MimiFullDecoderRuntime() {
    // Reverse declaration order: the single graph first, the step-wise upsampling last.
    single_graph_.reset();
    block_transformer_.runtime.reset();
    lower_tail_.runtime.reset();
    upper_tail_.runtime.reset();
    step_transformer_.runtime.reset();
    step_quantizer_.runtime.reset();
    step_upsample_.runtime.reset();
}

// Turns c transformer frames into 120 c samples in two sections: the upper one gives 30 c frames
// of 128 channels, the lower one 4 samples for each of those. The histories and overlaps in
// `state` join one call to the next, so chunks must arrive in time order.
void MimiFullDecoderRuntime::run_tail(const MimiDecoderBinding& binding, const std::vector<float>& frames,
                                      int64_t frame_count, const MimiDecodeOptions& options, MimiDecoderState& state,
                                      std::vector<float>& out, double* duration_ms) {
    const Clock::time_point start = Clock::now();
    const runtime::SessionBackend& backend = binding.backend;
    const auto section = [&](RuntimeSlot<MimiTailGraph>& slot, MimiTailSection part, int64_t n) -> MimiTailGraph& {
        // The slot compares n but not the section, so upper_tail_ and lower_tail_ must each keep
        // to one section.
        return slot_runtime(slot, n, backend, binding.kind, binding.weights, dimensions_, part, n,
                            options.conv_context_bytes);
    };
    double build_ms = 0.0;
    const auto timed_section = [&](RuntimeSlot<MimiTailGraph>& slot, MimiTailSection part,
                                   int64_t n) -> MimiTailGraph& {
        // Build time is gathered apart so that the reported duration covers running the graphs;
        // when the slot is reused this adds next to nothing.
        const Clock::time_point build_start = Clock::now();
        MimiTailGraph& graph = section(slot, part, n);
        build_ms += elapsed_ms(build_start);
        return graph;
    };

    // Input convolution and stages 0 and 1: [d_model, c] -> [128, 30 c].
    std::vector<float> upper;
    timed_section(upper_tail_, MimiTailSection::upper, frame_count).run(frames, state, upper);

    // Stage 2 and the output convolution in sub-chunks of the stage-1 output.
    const int64_t n2 = frame_count * kMimiDecoderStages[0].stride * kMimiDecoderStages[1].stride;
    // Example for n2: 90 transformer frames give 90 * 6 * 5 = 2700, which the default sub-chunk of
    // 900 divides evenly, so one lower graph serves all three passes. A chunk of 40 frames gives
    // 1200, split into 900 and 300, and the lower graph is rebuilt between them.
    const int64_t channels1 = kMimiDecoderStages[1].out_channels;
    std::vector<float> samples;
    for (int64_t first = 0; first < n2; first += options.stage2_chunk_frames) {
        const int64_t c2 = std::min(n2 - first, options.stage2_chunk_frames);
        // c2 equals n2 just when a single pass covers everything, so `upper` can be given away
        // without a copy: no later pass reads it.
        const std::vector<float> sub = c2 == n2 ? std::move(upper) : gather_frames(upper, channels1, n2, first, c2);
        timed_section(lower_tail_, MimiTailSection::lower, c2).run(sub, state, samples);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    // Added to, not assigned, because a stream sums its chunks here; step-by-step decoding passes
    // null.
    if (duration_ms != nullptr) {
        *duration_ms += elapsed_ms(start) - build_ms;
    }
}

MimiDecodeStream::MimiDecodeStream(const MimiDecoderDimensions& dimensions, bool chunked_)
    : chunked(chunked_),
      state(make_decoder_state(dimensions)),
      upsampled(dimensions.d_model),
      transformed(dimensions.d_model) {}

// Checks the sizes once, at the start. The options are handed in again with each latent, so later
// calls must keep them at 1 or more. Step-by-step streams skip the check because they use neither
// size.
MimiDecodeStream MimiFullDecoderRuntime::begin_stream(const MimiDecodeOptions& options, bool chunked) const {
    // The chunk loops advance by these sizes: a zero would never end.
    if (chunked && (options.full_chunk_frames < 1 || options.stage2_chunk_frames < 1)) {
        throw std::runtime_error("Mimi full decoder chunk sizes must be positive");
    }
    return MimiDecodeStream(dimensions_, chunked);
}

void MimiFullDecoderRuntime::decode_stream_latent(const MimiDecoderBinding& binding, const float* latent,
                                                  const MimiDecodeOptions& options, MimiDecodeStream& stream,
                                                  std::vector<float>& out) {
    if (!stream.chunked) {
        decode_one_step(binding, latent, options, stream, out);
        return;
    }
    const Clock::time_point start = Clock::now();
    // S new frames per latent, all of them kept. They wait here because S and the transformer
    // block size need not match.
    stream.upsampled.append(upsample_latent(binding, latent, options, stream.state), dimensions_.upsample_stride,
                            dimensions_.upsample_stride);
    stream.front_ms += elapsed_ms(start);
    // With S = 16 a block of 64 fills at every fourth latent. After latent 4 the tail queue holds
    // 64 frames, too few for a chunk of 90; after latent 8 it holds 128, so 10800 samples come out
    // and 38 frames stay.
    while (stream.upsampled.frames() >= kMimiTransformerBlockFrames) {
        transform_block(binding, options, kMimiTransformerBlockFrames, stream);
    }
    while (stream.transformed.frames() >= options.full_chunk_frames) {
        tail_chunk(binding, options, options.full_chunk_frames, stream, out);
    }
}

void MimiFullDecoderRuntime::end_stream(const MimiDecoderBinding& binding, const MimiDecodeOptions& options,
                                        MimiDecodeStream& stream, std::vector<float>& out) {
    // Step-by-step decoding has already appended the samples of each latent, so nothing is held
    // back.
    if (!stream.chunked) {
        return;
    }
    // Fewer than one block can be left, since decode_stream_latent drains whole blocks. This has
    // to come before the tail loop, which consumes the frames it queues.
    if (stream.upsampled.frames() > 0) {
        transform_block(binding, options, stream.upsampled.frames(), stream);
    }
    // Takes short chunks too. Ten latents at S = 16 and the default sizes leave 38 transformed and
    // 32 upsampled frames; together they make one chunk of 70, or 8400 samples, which with the
    // earlier 10800 gives 19200 = 120 * 16 * 10.
    while (stream.transformed.frames() > 0) {
        tail_chunk(binding, options, std::min(stream.transformed.frames(), options.full_chunk_frames), stream, out);
    }
}

void MimiFullDecoderRuntime::decode_step_by_step(const MimiDecoderBinding& binding, const std::vector<float>& latents,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 std::vector<float>& out) {
    const Clock::time_point start = Clock::now();
    MimiDecodeStream stream = begin_stream(options, false);
    // `latents` must hold steps * latent_size values. Zero steps append nothing, but the time is
    // still logged.
    for (int64_t step = 0; step < steps; ++step) {
        decode_one_step(binding, latents.data() + step * dimensions_.latent_size, options, stream, out);
    }
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
}

std::vector<float> MimiFullDecoderRuntime::upsample_latent(const MimiDecoderBinding& binding, const float* latent,
                                                           const MimiDecodeOptions& options, MimiDecoderState& state) {
    const MimiDecoderWeights& w = binding.weights;
    const int64_t latent_size = dimensions_.latent_size;
    const int64_t d = dimensions_.d_model;
    const int64_t s = dimensions_.upsample_stride;
    // One latent at a time in either strategy: a column's projection and a frame's upsampling come out the
    // same in a graph of any width, and these graphs are never rebuilt.
    Conv1dRuntime& quantizer =
        slot_runtime(step_quantizer_, 1, binding.backend, binding.kind, options.conv_context_bytes,
                     w.quantizer_output_proj, std::nullopt, latent_size, 1, d, 1, 1, 1);
    DepthwiseConvTranspose1dRuntime& upsample =
        slot_runtime(step_upsample_, 1, binding.backend, binding.kind, options.conv_context_bytes, w.upsample, 1, d,
                     2 * s, static_cast<int32_t>(s));
    // With a single frame, step-major and channel-major order are the same, so the latent needs no
    // transposing. It is copied, so the pointer has to stay valid just for this call.
    const std::vector<float> projected = quantizer.run(std::vector<float>(latent, latent + latent_size));
    // Kernel 2S at stride S spreads one frame over 2S, and the second half still lacks the next
    // latent's share. The overlap carries that half, which is why latents must be passed in order.
    return upsample.run(projected, d, 1, 2 * s, static_cast<int32_t>(s), state.upsample_overlap);
}

MimiTransformerRuntime& MimiFullDecoderRuntime::stream_transformer(RuntimeSlot<MimiTransformerRuntime>& slot,
                                                                   int64_t frames, const MimiDecoderBinding& binding,
                                                                   const MimiDecodeOptions& options,
                                                                   MimiDecodeStream& stream) {
    // A stream must ask for the same frame count throughout: a rebuild halfway would replace the
    // transformer without the reset below, as `started` is already true. Both callers pass a
    // constant, S or the block size.
    MimiTransformerRuntime& transformer =
        slot_runtime(slot, frames, binding.backend, options.transformer_context_bytes, binding.kind,
                     binding.weights.transformer, dimensions_, frames, kMimiAttentionWindow);
    // The runtime outlives a stream and keeps its past frames from call to call, so a new stream
    // clears them at its first use. One stream therefore has to be finished before another starts
    // on the same runtime. The flag is set after the reset, so a throw leaves it false.
    if (!stream.started) {
        transformer.reset(stream.state.transformer_start_position);
        stream.started = true;
    }
    return transformer;
}

void MimiFullDecoderRuntime::decode_one_step(const MimiDecoderBinding& binding, const float* latent,
                                             const MimiDecodeOptions& options, MimiDecodeStream& stream,
                                             std::vector<float>& out) {
    const int64_t s = dimensions_.upsample_stride;
    const std::vector<float> upsampled = upsample_latent(binding, latent, options, stream.state);
    MimiTransformerRuntime& transformer = stream_transformer(step_transformer_, s, binding, options, stream);
    std::vector<float> transformed;
    transformer.run(upsampled, transformed);
    MimiDecodeOptions step_options = options;
    // One sub-chunk for the whole step, so the lower graph keeps one size from step to step. The
    // loop in run_tail starts at 0 and adds this once, which cannot overflow.
    step_options.stage2_chunk_frames = std::numeric_limits<int64_t>::max();
    // The tail slots are shared with chunked decoding, so switching strategy rebuilds them when
    // the frame counts differ; the transformers have a slot for each strategy.
    run_tail(binding, transformed, s, step_options, stream.state, out, nullptr);
}

void MimiFullDecoderRuntime::transform_block(const MimiDecoderBinding& binding, const MimiDecodeOptions& options,
                                             int64_t count, MimiDecodeStream& stream) {
    const Clock::time_point start = Clock::now();
    const int64_t block = kMimiTransformerBlockFrames;
    // Blocks of one size from the first on: the window of past frames makes them join exactly, attention
    // memory stays bounded however long the speech, and the runtime is built once.
    MimiTransformerRuntime& transformer = stream_transformer(block_transformer_, block, binding, options, stream);
    std::vector<float> output;
    // A short `count` is filled up to the block, and the append below keeps the first `count`
    // outputs: 32 frames go in with 32 zero frames, and 32 come out. Zero frames must not become
    // the past of real ones, so a short block has to be the stream's last.
    transformer.run(stream.upsampled.take(count, block), output);
    stream.transformed.append(output, block, count);
    // Includes the time to build the runtime when this block needed it, unlike tail_ms.
    stream.transformer_ms += elapsed_ms(start);
}

void MimiFullDecoderRuntime::tail_chunk(const MimiDecoderBinding& binding, const MimiDecodeOptions& options,
                                        int64_t count, MimiDecodeStream& stream, std::vector<float>& out) {
    // No padding here: the tail graphs are built for exactly `count` frames, so a shorter last
    // chunk causes a rebuild, and the next full chunk another.
    run_tail(binding, stream.transformed.take(count, count), count, options, stream.state, out, &stream.tail_ms);
}

void MimiFullDecoderRuntime::decode_full_chunked(const MimiDecoderBinding& binding, const std::vector<float>& latents,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 std::vector<float>& out) {
    const Clock::time_point start = Clock::now();
    MimiDecodeStream stream = begin_stream(options, true);
    core::log_trace("pocket_tts.mimi.full.tail_mode", true);
    for (int64_t step = 0; step < steps; ++step) {
        decode_stream_latent(binding, latents.data() + step * dimensions_.latent_size, options, stream, out);
    }
    // Without this, frames short of a full block or chunk would be lost from the end of the audio.
    end_stream(binding, options, stream, out);
    // Covers graph builds as well, so the partial times below need not add up to it.
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
    // The front runs latent by latent, so there is nothing to pack; its projection and upsampling share one
    // time, the tail's layers their graphs' total.
    core::log_timing("pocket_tts.mimi.full.latents_pack_ms", 0.0);
    core::log_timing("pocket_tts.mimi.full.quantizer_ms", stream.front_ms);
    core::log_timing("pocket_tts.mimi.full.encoder_upsample_ms", 0.0);
    core::log_timing("pocket_tts.mimi.full.transformer_ms", stream.transformer_ms);
    for (const char* key : {"pocket_tts.mimi.full.input_projection_ms", "pocket_tts.mimi.full.stage0_ms",
                            "pocket_tts.mimi.full.stage1_ms", "pocket_tts.mimi.full.stage2_ms",
                            "pocket_tts.mimi.full.output_projection_ms"}) {
        core::log_timing(key, 0.0);
    }
    core::log_timing("pocket_tts.mimi.full.tail.graph.total_ms", stream.tail_ms);
}

void MimiFullDecoderRuntime::decode_single_graph(const MimiDecoderBinding& binding, const std::vector<float>& packed,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 std::vector<float>& out, double pack_ms) {
    const Clock::time_point start = Clock::now();
    core::log_trace("pocket_tts.mimi.full.tail_mode", true);
    double rebuild_ms = 0.0;
    // The graph is fixed to one step count, so a decode of another length rebuilds it, while
    // repeated lengths reuse it.
    if (!single_graph_ || single_graph_steps_ != steps) {
        const Clock::time_point build_start = Clock::now();
        // One context holds the whole decoder, hence the sum of the three sizes: 32 + 96 + 512 =
        // 640 MiB by default. The earlier graph stays alive until the new one is complete.
        auto graph = std::make_unique<MimiFullDecoderGraph>(
            binding.backend, binding.kind, binding.weights, dimensions_, steps,
            options.conv_context_bytes + options.transformer_context_bytes + options.tail_context_bytes);
        single_graph_ = std::move(graph);
        single_graph_steps_ = steps;
        rebuild_ms = elapsed_ms(build_start);
    }
    core::log_timing("pocket_tts.mimi.full.single.graph.rebuild_ms", rebuild_ms);
    const Clock::time_point run_start = Clock::now();
    core::log_timing("pocket_tts.mimi.full.single.graph.plan_create_ms", 0.0);
    // Takes the whole decode at once, so no MimiDecoderState is passed and nothing needs flushing
    // afterwards.
    single_graph_->run(packed, out);
    const double run_ms = elapsed_ms(run_start);
    core::log_timing("pocket_tts.mimi.full.single.graph.total_ms", run_ms);
    // Includes a rebuild but not the packing, which the caller did and timed beforehand.
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
    core::log_timing("pocket_tts.mimi.full.latents_pack_ms", pack_ms);
    for (const char* key : {"pocket_tts.mimi.full.quantizer_ms", "pocket_tts.mimi.full.encoder_upsample_ms",
                            "pocket_tts.mimi.full.transformer_ms", "pocket_tts.mimi.full.input_projection_ms",
                            "pocket_tts.mimi.full.stage0_ms", "pocket_tts.mimi.full.stage1_ms",
                            "pocket_tts.mimi.full.stage2_ms", "pocket_tts.mimi.full.output_projection_ms"}) {
        core::log_timing(key, 0.0);
    }
    // Here the figure spans the projection, upsampling and transformer too, since one graph runs
    // them all; in chunked decoding the same key covers the tail alone.
    core::log_timing("pocket_tts.mimi.full.tail.graph.total_ms", run_ms);
}

}  // namespace engine::models::mimi
