// A session's PocketTTS weights on its compute backend: three weight stores (FlowLM, Mimi encoder, Mimi
// decoder), each filled and uploaded once, in that order, plus a host copy of the FlowLM host tensors.
// Read-only once built; the stores own the backend buffers and live as long as the record.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_encoder.h"
#include "models/mimi/mimi_weights.h"
#include "models/pocket_tts/flow_lm_weights.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

struct PocketTTSBackendWeights {
    runtime::BackendKind kind = runtime::BackendKind::cpu;
    std::shared_ptr<core::BackendWeightStore> flow_lm_store;
    std::shared_ptr<core::BackendWeightStore> mimi_encoder_store;
    std::shared_ptr<core::BackendWeightStore> mimi_decoder_store;
    FlowLMHostTensors host_tensors;
    FlowLMWeights flow_lm;
    mimi::MimiEncoderWeights mimi_encoder;
    mimi::MimiDecoderWeights mimi_decoder;
};

struct BackendWeightTypes {
    assets::TensorStorageType matmul = assets::TensorStorageType::native;
    assets::TensorStorageType conv = assets::TensorStorageType::native;
};

struct BackendWeightContexts {
    uint64_t flow_lm_bytes = 64ull << 20;
    uint64_t mimi_encoder_bytes = 64ull << 20;
    uint64_t mimi_decoder_bytes = 64ull << 20;
};

// The Mimi encoder's and decoder's dimensions from the package's configuration: what the session's
// graphs are built with and what the weights are checked against.
mimi::MimiEncoderConfig make_mimi_encoder_config(const PocketTTSAssets& assets);
mimi::MimiDecoderDimensions make_mimi_decoder_dimensions(const PocketTTSAssets& assets);

// Throws "PocketTTS model weights source is not loaded", the sources' missing-tensor messages, the
// stores' messages ("... context bytes must be non-zero", "failed to create <label> weight tensor",
// "failed to allocate <label> backend weight buffer") and the Mimi loaders' messages; nothing survives a
// failure. Every tensor is checked against the shape the configuration gives it (mimi::require_weight_shape's
// message), so a package whose configuration disagrees with its weights does not load. Releases the
// source's file mapping after the last upload.
std::shared_ptr<PocketTTSBackendWeights> load_pocket_tts_backend_weights(const PocketTTSAssets& assets,
                                                                         ggml_backend_t backend,
                                                                         runtime::BackendKind kind,
                                                                         const BackendWeightTypes& types,
                                                                         const BackendWeightContexts& contexts);

}  // namespace engine::models::pocket_tts
