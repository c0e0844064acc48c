#include "models/pocket_tts/pocket_tts_backend_weights.h"

#include <stdexcept>

namespace engine::models::pocket_tts {

std::shared_ptr<PocketTTSBackendWeights> load_pocket_tts_backend_weights(const PocketTTSAssets& assets,
                                                                         ggml_backend_t backend,
                                                                         runtime::BackendKind kind,
                                                                         const BackendWeightTypes& types,
                                                                         const BackendWeightContexts& contexts) {
    if (!assets.weights) {
        throw std::runtime_error("PocketTTS model weights source is not loaded");
    }
    assets::TensorSource& source = *assets.weights;
    auto weights = std::make_shared<PocketTTSBackendWeights>();
    weights->kind = kind;
    weights->host_tensors = assets.host_tensors;

    weights->flow_lm_store =
        core::make_backend_weight_store(backend, kind, "PocketTTS.flow_lm.weights", contexts.flow_lm_bytes);
    weights->flow_lm = add_flow_lm_weights(*weights->flow_lm_store, source, assets.flow_num_layers,
                                           assets.flow_num_res_blocks, types.matmul);
    weights->flow_lm_store->upload();

    weights->mimi_encoder_store = core::make_backend_weight_store(backend, kind, "PocketTTS.mimi_encoder.weights",
                                                                  contexts.mimi_encoder_bytes);
    weights->mimi_encoder = mimi::load_mimi_encoder_weights(*weights->mimi_encoder_store, source,
                                                            assets.mimi_num_layers, types.matmul, types.conv);
    weights->mimi_encoder_store->upload();

    weights->mimi_decoder_store = core::make_backend_weight_store(backend, kind, "PocketTTS.mimi_decoder.weights",
                                                                  contexts.mimi_decoder_bytes);
    weights->mimi_decoder =
        mimi::load_mimi_decoder_weights(*weights->mimi_decoder_store, source, assets.mimi_num_layers,
                                        assets.mimi_d_model, assets.frame_stride, types.matmul, types.conv);
    weights->mimi_decoder_store->upload();

    source.release();
    return weights;
}

}  // namespace engine::models::pocket_tts
