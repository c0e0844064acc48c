// The Silero VAD weights at two levels: `SileroWeights`, the opened weights file shared by every
// loaded model and session of one canonical path in the process, and `SileroBackendWeights`, one
// session's copy of the fifteen tensors on its compute backend.
//
// Thread safety: the process-wide cache behind load_shared_silero_weights has its own mutex and never
// holds it while a file is opened. A SileroWeights is immutable once made. SileroBackendWeights
// belong to one session.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"

namespace engine::models::silero_vad {

struct SileroWeights {
    std::shared_ptr<assets::TensorSource> source;  // the opened weights file; non-null
};

// The shared weights of the file at `weights_path`: the living object of an earlier load of the same
// canonical path, else a newly opened file. The cache keeps only weak references. Opening failures
// ("asset resource file does not exist: ", the tensor source factory's) propagate.
std::shared_ptr<const SileroWeights> load_shared_silero_weights(const std::filesystem::path& weights_path);

// Every tensor lives in the store's one backend buffer and is never written after the upload.
// Logical shapes as in silero_vad_architecture.h.
struct SileroBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    modules::LogicalTensor stft_conv_weight;
    modules::LogicalTensor conv1_weight, conv1_bias;
    modules::LogicalTensor conv2_weight, conv2_bias;
    modules::LogicalTensor conv3_weight, conv3_bias;
    modules::LogicalTensor conv4_weight, conv4_bias;
    modules::LogicalTensor lstm_cell_weight_ih, lstm_cell_weight_hh;
    modules::LogicalTensor lstm_cell_bias_ih, lstm_cell_bias_hh;
    modules::LogicalTensor final_conv_weight, final_conv_bias;
};

// Puts the fifteen tensors on `backend`: weights in `weight_type` (as the store resolves it), biases in
// F32, then releases the source's mapping. Throws "Silero VAD runtime requires weights", "Silero VAD
// weights require a tensor source", or the store's and source's messages (missing tensor, wrong size).
std::shared_ptr<SileroBackendWeights> upload_silero_backend_weights(const std::shared_ptr<const SileroWeights>& weights,
                                                                    const runtime::SessionBackend& backend,
                                                                    assets::TensorStorageType weight_type);

}  // namespace engine::models::silero_vad
