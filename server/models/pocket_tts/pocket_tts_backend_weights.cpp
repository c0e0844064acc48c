/*
 * Moves a PocketTTS package's tensors from its open source into the session's backend stores. Two
 * builders translate the assets' configuration into the dimension structs of the Mimi loaders.
 * Loading then runs as a fixed sequence: the host tensors' shapes are checked, each store is made,
 * filled and uploaded in turn, and the source is released once nothing more is read from it.
 */
#include "models/pocket_tts/pocket_tts_backend_weights.h"

#include <stdexcept>

#include "models/mimi/mimi_encoder.h"

namespace engine::models::pocket_tts {

mimi::MimiEncoderConfig make_mimi_encoder_config(const PocketTTSAssets& assets) {
    mimi::MimiEncoderConfig config;
    config.n_filters = assets.seanet_n_filters;
    config.dimension = assets.seanet_dimension;
    config.num_layers = assets.mimi_num_layers;
    config.num_heads = assets.mimi_num_heads;
    config.dim_feedforward = assets.mimi_dim_feedforward;
    config.context = assets.mimi_context;
    config.inner_dim = assets.mimi_inner_dim;
    // The FlowLM width among otherwise Mimi and SEANet dimensions; it must be the same value the
    // FlowLM weights are loaded with, so both take it from the assets.
    config.flow_d_model = assets.flow_d_model;
    return config;
}

mimi::MimiDecoderDimensions make_mimi_decoder_dimensions(const PocketTTSAssets& assets) {
    mimi::MimiDecoderDimensions dimensions;
    dimensions.latent_size = assets.latent_dim;
    dimensions.d_model = assets.mimi_d_model;
    dimensions.num_heads = assets.mimi_num_heads;
    dimensions.dim_feedforward = assets.mimi_dim_feedforward;
    dimensions.num_layers = assets.mimi_num_layers;
    // The stride is not a value of its own in the package: it is formed from the sample rate,
    // frame rate and SEANet ratios when the configuration is applied, and is 16 by default.
    dimensions.upsample_stride = assets.frame_stride;
    return dimensions;
}

namespace {

// The FlowLM tensors the assets read whole into memory, each in the shape the configuration gives it: the
// decoder takes the latent statistics' channel count from their length.
void require_host_tensor_shapes(const PocketTTSAssets& assets, const assets::TensorSource& source) {
    const int64_t width = assets.flow_d_model;
    const std::vector<int64_t> latent{assets.latent_dim};
    const std::string table = "flow_lm.conditioner.embed.weight";
    // The configuration holds no vocabulary size, so the stored row count serves as its own
    // expectation and only the rank and the width are really tested: a stored [1000, 512] fails
    // against [1000, 1024]. A tensor without dimensions gets 0 rows here, which avoids calling
    // front() on an empty vector.
    const std::vector<int64_t> stored_table = source.info(table).shape;
    mimi::require_weight_shape(source, table, {stored_table.empty() ? 0 : stored_table.front(), width});
    mimi::require_weight_shape(source, "flow_lm.bos_emb", latent);
    mimi::require_weight_shape(source, "flow_lm.emb_mean", latent);
    mimi::require_weight_shape(source, "flow_lm.emb_std", latent);
    // The begin-of-voice embedding is optional, so its shape is tested only when the assets have
    // read one.
    if (assets.host_tensors.bos_before_voice) {
        mimi::require_weight_shape(source, "flow_lm.bos_before_voice", {1, 1, width});
    }
}

}  // namespace

std::shared_ptr<PocketTTSBackendWeights> load_pocket_tts_backend_weights(const PocketTTSAssets& assets,
                                                                         ggml_backend_t backend,
                                                                         runtime::BackendKind kind,
                                                                         const BackendWeightTypes& types,
                                                                         const BackendWeightContexts& contexts) {
    if (!assets.weights) {
        throw std::runtime_error("PocketTTS model weights source is not loaded");
    }
    assets::TensorSource& source = *assets.weights;
    // Runs before any store exists, so a package that disagrees with its configuration fails
    // without taking backend memory.
    require_host_tensor_shapes(assets, source);
    auto weights = std::make_shared<PocketTTSBackendWeights>();
    weights->kind = kind;
    weights->host_tensors = assets.host_tensors;

    weights->flow_lm_store =
        core::make_backend_weight_store(backend, kind, "PocketTTS.flow_lm.weights", contexts.flow_lm_bytes);
    // FlowLM takes only the matmul storage type; the conv type reaches the two Mimi stores alone.
    weights->flow_lm = add_flow_lm_weights(*weights->flow_lm_store, source, make_flow_lm_config(assets),
                                           assets.mimi_inner_dim, types.matmul);
    // Each store is uploaded before the next is made. If a later step throws, the local record
    // goes out of scope and its finished stores go with it.
    weights->flow_lm_store->upload();

    weights->mimi_encoder_store = core::make_backend_weight_store(backend, kind, "PocketTTS.mimi_encoder.weights",
                                                                  contexts.mimi_encoder_bytes);
    weights->mimi_encoder = mimi::load_mimi_encoder_weights(*weights->mimi_encoder_store, source,
                                                            make_mimi_encoder_config(assets), types.matmul, types.conv);
    weights->mimi_encoder_store->upload();

    weights->mimi_decoder_store = core::make_backend_weight_store(backend, kind, "PocketTTS.mimi_decoder.weights",
                                                                  contexts.mimi_decoder_bytes);
    weights->mimi_decoder = mimi::load_mimi_decoder_weights(
        *weights->mimi_decoder_store, source, make_mimi_decoder_dimensions(assets), types.matmul, types.conv);
    weights->mimi_decoder_store->upload();

    // Must stay behind the last load, since all three read from this source. The assets are const
    // here, but the source is reached through their shared pointer, so other holders of the same
    // assets see the release too.
    source.release();
    return weights;
}

}  // namespace engine::models::pocket_tts
