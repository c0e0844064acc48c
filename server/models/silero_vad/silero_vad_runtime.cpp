// Evaluation of the Silero VAD network: backend weights, the cached chunk graph, and the recurrent
// state carried from window to window.
#include "models/silero_vad/silero_vad_runtime.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/tensor_io.h"
#include "models/silero_vad/silero_vad_architecture.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the network window by window: the caller's samples are joined with the carried ones,
// uploaded with the recurrent state, computed, and the results copied back into host vectors for
// the next call. The batch size ties everything together, since the state vectors and the cached
// graph must both match it, and a change replaces them. Whole waveforms go through the same
// single-window step as streams and so share its state. Rate and size checks come before any
// change of state.
constexpr size_t graph_context_bytes = 16777216;
// Node capacity of the ggml graph, which is itself stored in the context sized above.
constexpr size_t graph_nodes = 4096;
constexpr const char* rate_message = "Silero VAD 16k model only supports sample_rate=16000";

using core::elapsed_ms;

}  // namespace

void require_16k(int32_t sample_rate_hz) {
    // The rate is the input audio's: another one is the request's to fix.
    if (sample_rate_hz != model_sample_rate_hz) {
        throw runtime::RequestRefusal(rate_message);
    }
}

// Keeps a plain pointer to the backend, which must therefore outlive the runtime.
SileroVADRuntime::SileroVADRuntime(std::shared_ptr<const SileroWeights> weights, const runtime::SessionBackend& backend,
                                   assets::TensorStorageType weight_type)
    : backend_(&backend), weights_(std::move(weights)) {
    backend_weights_ = upload_silero_backend_weights(weights_, backend, weight_type);
    reset_stream();
}

// Sizes as well as zeroes the vectors: 3 rows give 384 hidden values, 384 cell values and 192
// context samples. The count must not be negative, as it is cast to an unsigned size. With the
// rate back at 0, callers set it again afterwards.
void SileroVADRuntime::reset_recurrent_state(int64_t batch) {
    hidden_state_.assign(static_cast<size_t>(batch * n_hidden), 0.0f);
    cell_state_.assign(static_cast<size_t>(batch * n_hidden), 0.0f);
    context_.assign(static_cast<size_t>(batch * context_samples), 0.0f);
    state_batch_ = batch;
    sample_rate_hz_ = 0;
}

void SileroVADRuntime::reset_stream() {
    reset_recurrent_state(1);
    triggered_ = false;
    temp_end_ = 0;
    next_offset_ = 0;
    speech_start_ = 0;
    segments_.clear();
}

// After a 3-row run the state is reset to one row and the graph rebuilt; after a one-row run at
// the same rate the state stays as that run left it. The stream's own fields are untouched.
void SileroVADRuntime::prepare(int32_t sample_rate_hz) {
    const auto start = Clock::now();
    require_16k(sample_rate_hz);
    if (state_batch_ != 1 || sample_rate_hz_ != sample_rate_hz || hidden_state_.empty()) {
        reset_recurrent_state(1);
    }
    sample_rate_hz_ = sample_rate_hz;
    ensure_chunk_graph(1);
    core::log_timing("silero_vad.prepare.total_ms", elapsed_ms(start));
}

// Holds one graph at a time, so going from 1 row to 4 and back builds twice.
void SileroVADRuntime::ensure_chunk_graph(int64_t batch) {
    if (batch < 1) {
        throw std::runtime_error("Silero VAD chunk graph requires a positive batch size");
    }
    if (graph_ && graph_->batch == batch) {
        if (core::chunk_logging_enabled()) {
            core::log_timing("silero_vad.chunk.graph.reused", true);
        }
        return;
    }
    const auto start = Clock::now();
    auto built = std::make_unique<SileroChunkGraph>();
    // The last argument keeps tensor data out of the context, which then holds only descriptions;
    // the backend allocation below requires that.
    const ggml_init_params params{graph_context_bytes, nullptr, true};
    built->context.reset(ggml_init(params));
    if (!built->context) {
        throw std::runtime_error("Failed to initialize Silero VAD ggml context");
    }
    const modules::ModuleBuildContext ctx{built->context.get(), "silero_vad", runtime::BackendKind::cpu};
    built->tensors = build_silero_chunk_graph(ctx, *backend_weights_, batch);
    built->batch = batch;
    built->graph = ggml_new_graph_custom(built->context.get(), graph_nodes, false);
    ggml_build_forward_expand(built->graph, built->tensors.probability.tensor);
    // The state outputs are read too; expanding from them keeps them in the graph's outputs.
    ggml_build_forward_expand(built->graph, built->tensors.hidden_out.tensor);
    ggml_build_forward_expand(built->graph, built->tensors.cell_out.tensor);
    // Must follow the building of every layer, because only tensors already in the context get
    // memory in this buffer.
    built->buffer.reset(ggml_backend_alloc_ctx_tensors(built->context.get(), backend_->backend.get()));
    if (!built->buffer) {
        throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    }
    // The old graph is freed only here, so during a rebuild both take up memory for a moment.
    graph_ = std::move(built);
    core::log_timing("silero_vad.chunk.graph.build_ms", elapsed_ms(start));
    core::log_timing("silero_vad.chunk.graph.rebuilt", true);
}

// State and context are overwritten only after a successful computation, so a failed one leaves
// them as they were fed in and the same window can be given again.
std::vector<float> SileroVADRuntime::run_chunk_batch(const std::vector<float>& samples, int64_t batch,
                                                     int32_t sample_rate_hz) {
    const auto start = Clock::now();
    // One evaluation per 32 ms window of a recording: its stage lines only when asked for.
    const auto log_step = [per_chunk = core::chunk_logging_enabled()](std::string_view key, double ms) {
        if (per_chunk) {
            core::log_timing(key, ms);
        }
    };
    if (batch < 1 || static_cast<int64_t>(samples.size()) != batch * window_samples) {
        throw std::runtime_error("Silero VAD chunk input size mismatch");
    }
    require_16k(sample_rate_hz);
    auto step = Clock::now();
    // A new batch size or rate cannot continue the old state, so the rows start from silence.
    if (batch != state_batch_ || sample_rate_hz_ != sample_rate_hz || hidden_state_.empty()) {
        reset_recurrent_state(batch);
    }
    sample_rate_hz_ = sample_rate_hz;
    log_step("silero_vad.chunk.state_ms", elapsed_ms(step));

    step = Clock::now();
    std::vector<float> input(static_cast<size_t>(batch * input_samples));
    for (int64_t r = 0; r < batch; ++r) {
        // Row 1 of the input starts at 576: its carried samples fill 576 to 639 and its new ones
        // 640 to 1151.
        float* row = input.data() + r * input_samples;
        std::copy_n(context_.data() + r * context_samples, context_samples, row);
        std::copy_n(samples.data() + r * window_samples, window_samples, row + context_samples);
    }
    log_step("silero_vad.chunk.input_prepare_ms", elapsed_ms(step));

    ensure_chunk_graph(batch);
    // Taken after the graph is ensured, since that call may replace the graph and leave an earlier
    // reference dangling.
    const SileroChunkGraphTensors& t = graph_->tensors;
    step = Clock::now();
    runtime::write_tensor_f32(t.input, input);
    runtime::write_tensor_f32(t.hidden_in, hidden_state_);
    runtime::write_tensor_f32(t.cell_in, cell_state_);
    log_step("silero_vad.chunk.input_upload_ms", elapsed_ms(step));

    step = Clock::now();
    const int32_t status = runtime::compute_graph(*backend_, graph_->graph);
    log_step("silero_vad.chunk.graph.compute_ms", elapsed_ms(step));
    if (status != 0) {
        // Outputs of a failed computation are stale or garbage: never hand them out as probabilities.
        throw std::runtime_error("Silero VAD graph compute failed with status " + std::to_string(status));
    }

    step = Clock::now();
    std::vector<float> probabilities;
    runtime::read_tensor_f32(t.probability.tensor, probabilities);
    // Read straight into the vectors that are uploaded as the next call's input state.
    runtime::read_tensor_f32(t.hidden_out.tensor, hidden_state_);
    runtime::read_tensor_f32(t.cell_out.tensor, cell_state_);
    log_step("silero_vad.chunk.output_read_ms", elapsed_ms(step));

    step = Clock::now();
    for (int64_t r = 0; r < batch; ++r) {
        // Carries samples 448 to 511 of each window, zero padding included; for row 1 the copy
        // starts at 512 + 448 = 960.
        std::copy_n(samples.data() + r * window_samples + (window_samples - context_samples), context_samples,
                    context_.data() + r * context_samples);
    }
    log_step("silero_vad.chunk.context_update_ms", elapsed_ms(step));
    log_step("silero_vad.chunk.total_ms", elapsed_ms(start));
    return probabilities;
}

// All rows advance together, one window per evaluation and in time order, because each window
// needs the state left by the one before. It replaces the recurrent state, so it must not run in
// the middle of a stream whose state is still needed.
std::vector<float> SileroVADRuntime::infer_window_probabilities(const std::vector<float>& waveform, int64_t rows,
                                                                int64_t per_row, int32_t sample_rate_hz) {
    require_16k(sample_rate_hz);
    if (rows < 0 || per_row < 0 || static_cast<int64_t>(waveform.size()) != rows * per_row) {
        throw std::runtime_error("Silero VAD waveform size mismatch");
    }
    // Every waveform starts from zero state and zero context.
    reset_recurrent_state(rows);
    sample_rate_hz_ = sample_rate_hz;
    // Rounds up: 1000 samples give 1511 / 512 = 2 windows, 1024 also give 2, and none give 0,
    // which returns an empty result below.
    const int64_t windows = (per_row + window_samples - 1) / window_samples;
    if (rows == 0 || windows == 0) {
        return {};
    }
    std::vector<float> result(static_cast<size_t>(rows * windows));
    std::vector<float> batch(static_cast<size_t>(rows * window_samples));
    for (int64_t w = 0; w < windows; ++w) {
        const int64_t first = w * window_samples;
        const int64_t count = std::min(window_samples, per_row - first);
        // Clears the previous window, whose samples would otherwise remain behind a short last
        // one: with 1000 samples per row the second window copies 488 and leaves 24 zeros.
        std::fill(batch.begin(), batch.end(), 0.0f);
        for (int64_t r = 0; r < rows; ++r) {
            std::copy_n(waveform.data() + r * per_row + first, count, batch.data() + r * window_samples);
        }
        const std::vector<float> probabilities = run_chunk_batch(batch, rows, sample_rate_hz);
        for (int64_t r = 0; r < rows; ++r) {
            // Stored by row, then window: with 2 windows per row, the first probability of row 1
            // lands at index 2.
            result[static_cast<size_t>(r * windows + w)] = probabilities[static_cast<size_t>(r)];
        }
    }
    return result;
}

}  // namespace engine::models::silero_vad
