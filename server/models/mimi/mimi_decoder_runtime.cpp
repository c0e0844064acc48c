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

namespace engine::models::mimi {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

// The slot's runtime for `frames`, rebuilt when empty or built for another count; a failed build
// propagates and leaves the slot as it was.
template <typename Runtime, typename... Args>
Runtime& slot_runtime(RuntimeSlot<Runtime>& slot, int64_t frames, Args&&... args) {
    if (!slot.runtime || slot.built_for != frames) {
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
        std::copy_n(source.begin() + c * total + start, count, chunk.begin() + c * count);
    }
    return chunk;
}

// Writes a [channels, count] chunk into frames [start, start + count) of a [channels, total] buffer.
void scatter_frames(const std::vector<float>& chunk, int64_t channels, int64_t count, std::vector<float>& target,
                    int64_t total, int64_t start) {
    for (int64_t c = 0; c < channels; ++c) {
        std::copy_n(chunk.begin() + c * count, count, target.begin() + c * total + start);
    }
}

// Tail durations, in the order they are logged.
enum TailPart { kInputConv = 0, kStage0, kStage1, kStage2, kOutputConv };

}  // namespace

MimiDecoderState make_decoder_state(const MimiDecoderDimensions& dimensions) {
    MimiDecoderState state;
    const int64_t s = dimensions.upsample_stride;
    state.upsample_overlap = OverlapState(dimensions.d_model, std::max<int64_t>(0, 2 * s - s));
    state.input_history = ConvHistoryState(dimensions.d_model, kMimiInputConvKernel - 1);
    for (size_t i = 0; i < 3; ++i) {
        const MimiDecoderStage& stage = kMimiDecoderStages[i];
        state.stage_overlaps[i] = OverlapState(stage.out_channels, stage.kernel_size - stage.stride);
        state.residual_first[i] = ConvHistoryState(stage.out_channels, kMimiResidualKernel - 1);
        state.residual_second[i] = ConvHistoryState(stage.out_channels / 2, 0);
    }
    state.output_history = ConvHistoryState(kMimiDecoderStages[2].out_channels, kMimiOutputConvKernel - 1);
    return state;
}

MimiFullDecoderRuntime::MimiFullDecoderRuntime(const MimiDecoderDimensions& dimensions,
                                               const MimiDecoderRuntimeKey& key)
    : dimensions_(dimensions), key_(key) {}

MimiFullDecoderRuntime::~MimiFullDecoderRuntime() {
    // Reverse declaration order: the single graph first, the step-wise upsampling last.
    single_graph_.reset();
    full_transformer_.runtime.reset();
    full_upsample_.runtime.reset();
    full_quantizer_.runtime.reset();
    output_conv_.runtime.reset();
    for (size_t i = 3; i-- > 0;) {
        residual_units_.second_slots[i].runtime.reset();
        residual_units_.first_slots[i].runtime.reset();
        stage_convtr_[i].runtime.reset();
    }
    input_conv_.runtime.reset();
    step_transformer_.runtime.reset();
    step_quantizer_.runtime.reset();
    step_upsample_.runtime.reset();
}

void MimiFullDecoderRuntime::run_tail(const MimiDecoderBinding& binding, const std::vector<float>& frames,
                                      int64_t frame_count, const MimiDecodeOptions& options, MimiDecoderState& state,
                                      std::vector<float>& out, std::array<double, 5>* durations_ms) {
    const MimiDecoderWeights& w = binding.weights;
    const runtime::SessionBackend& backend = binding.backend;
    const uint64_t conv_bytes = options.conv_context_bytes;
    const int64_t d = dimensions_.d_model;
    residual_units_.backend = &backend;
    residual_units_.backend_kind = binding.kind;
    residual_units_.conv_context_bytes = conv_bytes;
    const auto timed = [&](TailPart part, auto&& work) {
        const Clock::time_point start = Clock::now();
        auto result = work();
        if (durations_ms != nullptr) {
            (*durations_ms)[part] += elapsed_ms(start);
        }
        return result;
    };

    // [d_model, c] -> [d_model, c]: causal kernel-7 convolution with its 6-frame history.
    const int64_t history = state.input_history.history_frames;
    Conv1dRuntime& input_conv =
        slot_runtime(input_conv_, frame_count + history, backend, binding.kind, conv_bytes, w.conv0.weight,
                     w.conv0.bias, d, frame_count + history, d, kMimiInputConvKernel, 1, 1);
    std::vector<float> x =
        timed(kInputConv, [&] { return input_conv.run(frames, d, frame_count, state.input_history); });

    // Stages 0 and 1: ELU, transposed convolution with its overlap, residual unit.
    const std::array<const modules::LinearWeights*, 3> convtr{&w.convtr2, &w.convtr5, &w.convtr8};
    const std::array<const std::vector<float>*, 3> bias_values{&w.convtr2_bias_values, &w.convtr5_bias_values,
                                                               &w.convtr8_bias_values};
    const std::array<const SEANetResBlockWeights*, 3> blocks{&w.block3, &w.block6, &w.block9};
    const auto run_stage = [&](size_t i, std::vector<float> input, int64_t n) {
        const MimiDecoderStage& stage = kMimiDecoderStages[i];
        const int64_t in_channels = i == 0 ? d : stage.in_channels;
        host_elu_in_place(input);
        ConvTranspose1dRuntime& up =
            slot_runtime(stage_convtr_[i], n, backend, binding.kind, conv_bytes, convtr[i]->weight, convtr[i]->bias,
                         in_channels, n, stage.out_channels, stage.kernel_size, stage.stride);
        std::vector<float> y = up.run(input, n, stage.out_channels, stage.kernel_size, stage.stride, *bias_values[i],
                                      state.stage_overlaps[i]);
        return run_seanet_residual_unit(residual_units_, y, stage.out_channels, stage.out_channels / 2,
                                        static_cast<int32_t>(i), *blocks[i], state.residual_first[i],
                                        state.residual_second[i]);
    };
    x = timed(kStage0, [&] { return run_stage(0, std::move(x), frame_count); });
    const int64_t n1 = frame_count * kMimiDecoderStages[0].stride;
    x = timed(kStage1, [&] { return run_stage(1, std::move(x), n1); });
    const int64_t n2 = n1 * kMimiDecoderStages[1].stride;

    // Stage 2 and the output convolution in sub-chunks of the stage-1 output.
    const int64_t c2_max = options.stage2_chunk_frames;
    const int64_t channels1 = kMimiDecoderStages[1].out_channels;
    const int64_t channels2 = kMimiDecoderStages[2].out_channels;
    for (int64_t start = 0; start < n2; start += c2_max) {
        const int64_t c2 = std::min(n2 - start, c2_max);
        std::vector<float> sub = c2 == n2 ? std::move(x) : gather_frames(x, channels1, n2, start, c2);
        std::vector<float> y = timed(kStage2, [&] { return run_stage(2, std::move(sub), c2); });
        host_elu_in_place(y);
        const int64_t n3 = c2 * kMimiDecoderStages[2].stride;
        const int64_t out_history = state.output_history.history_frames;
        Conv1dRuntime& output_conv =
            slot_runtime(output_conv_, n3 + out_history, backend, binding.kind, conv_bytes, w.conv11.weight,
                         w.conv11.bias, channels2, n3 + out_history, 1, kMimiOutputConvKernel, 1, 1);
        const std::vector<float> samples =
            timed(kOutputConv, [&] { return output_conv.run(y, channels2, n3, state.output_history); });
        out.insert(out.end(), samples.begin(), samples.end());
    }
}

void MimiFullDecoderRuntime::decode_step_by_step(const MimiDecoderBinding& binding, const std::vector<float>& latents,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 MimiDecoderState& state, std::vector<float>& out) {
    const Clock::time_point start = Clock::now();
    const MimiDecoderWeights& w = binding.weights;
    const runtime::SessionBackend& backend = binding.backend;
    const int64_t latent_size = dimensions_.latent_size;
    const int64_t d = dimensions_.d_model;
    const int64_t s = dimensions_.upsample_stride;
    const uint64_t conv_bytes = options.conv_context_bytes;
    MimiDecodeOptions step_options = options;
    step_options.stage2_chunk_frames = std::numeric_limits<int64_t>::max();
    std::vector<float> transformed;
    for (int64_t step = 0; step < steps; ++step) {
        const std::vector<float> row(latents.begin() + step * latent_size, latents.begin() + (step + 1) * latent_size);
        Conv1dRuntime& quantizer = slot_runtime(step_quantizer_, 1, backend, binding.kind, conv_bytes,
                                                w.quantizer_output_proj, std::nullopt, latent_size, 1, d, 1, 1, 1);
        DepthwiseConvTranspose1dRuntime& upsample = slot_runtime(step_upsample_, 1, backend, binding.kind, conv_bytes,
                                                                 w.upsample, 1, d, 2 * s, static_cast<int32_t>(s));
        const std::vector<float> projected = quantizer.run(row);
        const std::vector<float> upsampled =
            upsample.run(projected, d, 1, 2 * s, static_cast<int32_t>(s), state.upsample_overlap);
        const int64_t frames = static_cast<int64_t>(upsampled.size()) / d;
        MimiTransformerRuntime& transformer =
            slot_runtime(step_transformer_, frames, backend, options.transformer_context_bytes, binding.kind,
                         w.transformer, dimensions_, frames, kMimiAttentionWindow);
        if (step == 0) {
            transformer.reset(state.transformer_start_position);
        }
        transformer.run(upsampled, transformed);
        run_tail(binding, transformed, frames, step_options, state, out, nullptr);
    }
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
}

void MimiFullDecoderRuntime::decode_full_chunked(const MimiDecoderBinding& binding, const std::vector<float>& packed,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 MimiDecoderState& state, std::vector<float>& out, double pack_ms) {
    // The chunk loops advance by these sizes: a zero would never end.
    if (options.full_chunk_frames < 1 || options.stage2_chunk_frames < 1) {
        throw std::runtime_error("Mimi full decoder chunk sizes must be positive");
    }
    const Clock::time_point start = Clock::now();
    const MimiDecoderWeights& w = binding.weights;
    const runtime::SessionBackend& backend = binding.backend;
    const int64_t latent_size = dimensions_.latent_size;
    const int64_t d = dimensions_.d_model;
    const int64_t s = dimensions_.upsample_stride;
    const int64_t frames = steps * s;
    const uint64_t conv_bytes = options.conv_context_bytes;

    // Front: quantizer projection and upsampling over all steps.
    Conv1dRuntime& quantizer = slot_runtime(full_quantizer_, steps, backend, binding.kind, conv_bytes,
                                            w.quantizer_output_proj, std::nullopt, latent_size, steps, d, 1, 1, 1);
    DepthwiseConvTranspose1dRuntime& upsample = slot_runtime(full_upsample_, steps, backend, binding.kind, conv_bytes,
                                                             w.upsample, steps, d, 2 * s, static_cast<int32_t>(s));
    Clock::time_point t0 = Clock::now();
    const std::vector<float> projected = quantizer.run(packed);
    const double quantizer_ms = elapsed_ms(t0);
    t0 = Clock::now();
    const std::vector<float> upsampled =
        upsample.run(projected, d, steps, 2 * s, static_cast<int32_t>(s), state.upsample_overlap);
    const double upsample_ms = elapsed_ms(t0);

    // Transformer in blocks of at most one attention window: the runtime's window of past frames makes
    // the blocks join exactly, and attention memory stays bounded however long the speech. The last
    // block is padded with zero frames, whose outputs are dropped (attention is causal).
    const int64_t block = std::min(frames, kMimiAttentionWindow);
    MimiTransformerRuntime& transformer =
        slot_runtime(full_transformer_, block, backend, options.transformer_context_bytes, binding.kind, w.transformer,
                     dimensions_, block, kMimiAttentionWindow);
    transformer.reset(state.transformer_start_position);
    std::vector<float> transformed(static_cast<size_t>(d * frames));
    std::vector<float> block_output;
    t0 = Clock::now();
    for (int64_t first = 0; first < frames; first += block) {
        const int64_t count = std::min(block, frames - first);
        std::vector<float> block_input = gather_frames(upsampled, d, frames, first, count);
        if (count < block) {
            std::vector<float> padded(static_cast<size_t>(d * block), 0.0f);
            scatter_frames(block_input, d, count, padded, block, 0);
            block_input = std::move(padded);
        }
        transformer.run(block_input, block_output);
        scatter_frames(count < block ? gather_frames(block_output, d, block, 0, count) : block_output, d, count,
                       transformed, frames, first);
    }
    const double transformer_ms = elapsed_ms(t0);

    core::log_trace("pocket_tts.mimi.full.tail_mode", true);
    MimiDecoderState tail_state = make_decoder_state(dimensions_);
    std::array<double, 5> tail_ms{};
    for (int64_t first = 0; first < frames; first += options.full_chunk_frames) {
        const int64_t count = std::min(frames - first, options.full_chunk_frames);
        run_tail(binding, gather_frames(transformed, d, frames, first, count), count, options, tail_state, out,
                 &tail_ms);
    }
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
    core::log_timing("pocket_tts.mimi.full.latents_pack_ms", pack_ms);
    core::log_timing("pocket_tts.mimi.full.quantizer_ms", quantizer_ms);
    core::log_timing("pocket_tts.mimi.full.encoder_upsample_ms", upsample_ms);
    core::log_timing("pocket_tts.mimi.full.transformer_ms", transformer_ms);
    core::log_timing("pocket_tts.mimi.full.input_projection_ms", tail_ms[kInputConv]);
    core::log_timing("pocket_tts.mimi.full.stage0_ms", tail_ms[kStage0]);
    core::log_timing("pocket_tts.mimi.full.stage1_ms", tail_ms[kStage1]);
    core::log_timing("pocket_tts.mimi.full.stage2_ms", tail_ms[kStage2]);
    core::log_timing("pocket_tts.mimi.full.output_projection_ms", tail_ms[kOutputConv]);
    core::log_timing("pocket_tts.mimi.full.tail.graph.total_ms", 0.0);
}

void MimiFullDecoderRuntime::decode_single_graph(const MimiDecoderBinding& binding, const std::vector<float>& packed,
                                                 int64_t steps, const MimiDecodeOptions& options,
                                                 std::vector<float>& out, double pack_ms) {
    const Clock::time_point start = Clock::now();
    core::log_trace("pocket_tts.mimi.full.tail_mode", true);
    double rebuild_ms = 0.0;
    if (!single_graph_ || single_graph_steps_ != steps) {
        const Clock::time_point build_start = Clock::now();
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
    single_graph_->run(packed, out);
    const double run_ms = elapsed_ms(run_start);
    core::log_timing("pocket_tts.mimi.full.single.graph.total_ms", run_ms);
    core::log_timing("pocket_tts.mimi_decoder_ms", elapsed_ms(start));
    core::log_timing("pocket_tts.mimi.full.latents_pack_ms", pack_ms);
    for (const char* key : {"pocket_tts.mimi.full.quantizer_ms", "pocket_tts.mimi.full.encoder_upsample_ms",
                            "pocket_tts.mimi.full.transformer_ms", "pocket_tts.mimi.full.input_projection_ms",
                            "pocket_tts.mimi.full.stage0_ms", "pocket_tts.mimi.full.stage1_ms",
                            "pocket_tts.mimi.full.stage2_ms", "pocket_tts.mimi.full.output_projection_ms"}) {
        core::log_timing(key, 0.0);
    }
    core::log_timing("pocket_tts.mimi.full.tail.graph.total_ms", run_ms);
}

}  // namespace engine::models::mimi
