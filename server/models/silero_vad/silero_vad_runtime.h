// The inference engine of one Silero VAD session: the weights on the session's backend, one cached
// graph per batch size, the recurrent state carried between evaluations (LSTM hidden and cell state
// and the last 64 samples of the previous window), the stream state of the streaming path, and the
// offline and streaming detections built on the window probabilities.
//
// Sample positions count mono samples at 16 kHz. A runtime belongs to one session and is used by one
// thread at a time; the backend's own workers run inside each graph computation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_records.h"
#include "models/silero_vad/silero_vad_graph.h"
#include "models/silero_vad/silero_vad_segments.h"
#include "models/silero_vad/silero_vad_weights.h"

namespace engine::models::silero_vad {

// The graph of one batch size with every tensor in one backend buffer. The buffer is destroyed before
// the context that holds the graph.
struct SileroChunkGraph {
    ggml_context_ptr context;
    ggml_backend_buffer_ptr buffer;
    ggml_cgraph* graph = nullptr;
    int64_t batch = 0;
    SileroChunkGraphTensors tensors;
};

// Throws runtime::RequestRefusal "Silero VAD 16k model only supports sample_rate=16000" for any other rate.
void require_16k(int32_t sample_rate_hz);

class SileroVADRuntime {
public:
    // Uploads the weights (see upload_silero_backend_weights for the failures); no graph yet.
    SileroVADRuntime(std::shared_ptr<const SileroWeights> weights, const runtime::SessionBackend& backend,
                     assets::TensorStorageType weight_type);
    SileroVADRuntime(const SileroVADRuntime&) = delete;
    SileroVADRuntime& operator=(const SileroVADRuntime&) = delete;

    // Only 16000 Hz ("Silero VAD 16k model only supports sample_rate=16000"); builds the batch-1 graph
    // and keeps a fitting recurrent state.
    void prepare(int32_t sample_rate_hz);
    // Zero state and context for `batch` rows; sample rate back to 0.
    void reset_recurrent_state(int64_t batch);
    // Batch-1 zero state and an empty stream; the graph stays.
    void reset_stream();
    // Builds the graph for `batch` rows unless it exists; a failed build keeps the old graph.
    void ensure_chunk_graph(int64_t batch);

    // samples: batch x 512 new samples, row-major. One probability per row; the state and context
    // carry to the next call. Throws on a size or rate mismatch and when the computation fails.
    std::vector<float> run_chunk_batch(const std::vector<float>& samples, int64_t batch, int32_t sample_rate_hz);
    // waveform: rows x per_row samples, row-major; each row from zero state. Returns rows x windows
    // probabilities (windows = ceil(per_row / 512); the last window of a row zero-padded).
    std::vector<float> infer_window_probabilities(const std::vector<float>& waveform, int64_t rows, int64_t per_row,
                                                  int32_t sample_rate_hz);

    // Offline detection over interleaved audio (downmixed to mono; the rate must be 16000 Hz).
    runtime::TaskResult run_offline(const runtime::AudioBuffer& audio, const SileroVADOptions& options);
    runtime::TaskResult detect_offline(const std::vector<float>& samples, int32_t sample_rate_hz,
                                       const SileroVADOptions& options);
    // The same over a source, read and downmixed a block of windows at a time, so that a long recording
    // is never held whole: the segments equal those of the in-memory form.
    runtime::TaskResult run_offline(const runtime::AudioSource& audio, const SileroVADOptions& options);

    // One mono chunk of at most 512 samples of a stream. A shorter chunk is taken as the last of its
    // stream and zero-padded to a full window. Failed checks change no stream state.
    runtime::StreamEvent process_stream_chunk(const runtime::AudioChunk& chunk, const SileroVADOptions& options);
    // The stream's state machine for the probability of the window starting at `offset`.
    runtime::StreamEvent update_stream_state(float probability, int64_t offset, const SileroVADOptions& options);
    // The segments closed so far plus an open one long enough; changes nothing.
    runtime::TaskResult finalize_stream(const SileroVADOptions& options) const;

    const SileroChunkGraph* chunk_graph() const { return graph_.get(); }
    const SileroBackendWeights& backend_weights() const { return *backend_weights_; }
    int64_t state_batch() const { return state_batch_; }
    int64_t next_offset() const { return next_offset_; }

private:
    const runtime::SessionBackend* backend_;
    std::shared_ptr<const SileroWeights> weights_;
    std::shared_ptr<SileroBackendWeights> backend_weights_;
    std::unique_ptr<SileroChunkGraph> graph_;
    std::vector<float> hidden_state_;  // state_batch x 128
    std::vector<float> cell_state_;    // state_batch x 128
    std::vector<float> context_;       // state_batch x 64
    int64_t state_batch_ = 0;
    int32_t sample_rate_hz_ = 0;

    // Stream state.
    bool triggered_ = false;
    int64_t temp_end_ = 0;     // candidate end of the open segment, 0 = none
    int64_t next_offset_ = 0;  // offset expected for the next chunk, 0 = any
    int64_t speech_start_ = 0;
    std::vector<SampleRange> segments_;  // closed stream segments, in order
};

}  // namespace engine::models::silero_vad
