// What a MarbleNet session owns to run the detector: the encoder and classifier on the session's
// backend (uploaded once, every batch norm folded into the convolution before it) and one graph for the
// frame count of the last run, rebuilt only when the frame count, backend or thread count changes.
//
// Memory: a recording is run in windows of kWindowCoreFrames feature frames plus the context the
// convolutions reach, so the graph's size does not grow with the recording. Its tensors share one
// buffer laid out by ggml's graph allocator (a tensor's memory is reused once the layers that read it
// have run), and the previous graph is released before the next is built.
//
// A runtime and its context are used by one thread at a time. The session's backend must outlive the
// runtime; the shared weights description is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_records.h"
#include "models/marblenet_vad/marblenet_vad_graph.h"
#include "models/marblenet_vad/marblenet_vad_segments.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {

// The convolution `spec` with `norm` folded in (epsilon 0.001): W' = W * s, b' = s * b + (beta - mean * s)
// with s = gamma / sqrt(var + eps) per output channel. The layer always has a bias. Throws "MarbleNet batch
// norm channel count does not match conv output", "MarbleNet conv weight size is not divisible by output
// channels" and the tensor reading and storing errors.
MarbleNetConvLayer fold_batch_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                                   const MarbleNetConvSpec& spec, const MarbleNetBatchNorm& norm,
                                   assets::TensorStorageType type);

// One graph for one frame count; its tensors live in one buffer laid out by the graph allocator.
class MarbleNetExecutionContext {
public:
    // Throws "invalid MarbleNet graph shape", "MarbleNet execution backend is not initialized", "failed
    // to initialize ggml context", "failed to allocate graph" and the graph builders' messages.
    MarbleNetExecutionContext(std::shared_ptr<const MarbleNetWeights> weights,
                              std::shared_ptr<const MarbleNetBackendWeights> backend_weights, int64_t frames,
                              const runtime::SessionBackend& backend);
    MarbleNetExecutionContext(const MarbleNetExecutionContext&) = delete;
    MarbleNetExecutionContext& operator=(const MarbleNetExecutionContext&) = delete;

    // `features` frame-major [frames, n_mels]. Throws "feature tensor size mismatch" or "MarbleNet graph
    // compute failed"; a failure leaves the context usable.
    MarbleNetLogits compute(const std::vector<float>& features);

    bool matches(const MarbleNetWeights* weights, int64_t frames, const runtime::SessionBackend& backend) const;
    int64_t frames() const { return frames_; }
    // Bytes of the buffer holding the graph's tensors (the weights live elsewhere).
    std::size_t graph_buffer_bytes() const;
    ggml_cgraph* graph() const { return graph_; }

private:
    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<const MarbleNetBackendWeights> backend_weights_;
    int64_t frames_ = 0;
    ggml_context_ptr context_;
    ggml_tensor* input_ = nullptr;   // [1, n_mels, frames]
    ggml_tensor* output_ = nullptr;  // [1, output_frames, classes]
    ggml_cgraph* graph_ = nullptr;
    const runtime::SessionBackend* backend_ = nullptr;
    ggml_gallocr_ptr allocator_;
    std::vector<float> input_staging_;
    std::vector<float> output_staging_;
};

class MarbleNetRuntime {
public:
    // Uploads the session's weights. Throws "MarbleNet runtime requires weights", "MarbleNet weights
    // require a tensor source" and the folding and store errors.
    MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights, const runtime::SessionBackend& backend,
                     assets::TensorStorageType weight_type);

    // Segments in the audio's own sample frames; see marblenet_speech_segments.
    std::vector<runtime::Segment> speech_segments(const runtime::AudioBuffer& audio, float threshold);
    MarbleNetLogits compute_logits(const runtime::AudioBuffer& audio);
    // The logits of `features` (frame-major [frames, n_mels]) computed in windows of `core_frames`
    // frames (rounded up to the total stride) and the context around each; equal to one graph over all
    // frames. Throws "feature tensor size mismatch" and the graph's messages.
    MarbleNetLogits compute_logits_in_windows(const std::vector<float>& features, int64_t core_frames);
    // Throws "frames must be positive"; the previous context is released first, so after a failed
    // build there is none until the next call builds one.
    MarbleNetExecutionContext& execution_context(int64_t frames);

    // Graph builds so far; a run with a known frame count adds none.
    int64_t context_builds() const { return context_builds_; }

private:
    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<const MarbleNetBackendWeights> backend_weights_;
    const runtime::SessionBackend* backend_ = nullptr;
    std::unique_ptr<MarbleNetExecutionContext> context_;
    int64_t context_builds_ = 0;
};

}  // namespace engine::models::marblenet_vad
