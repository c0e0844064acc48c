#include "models/pocket_tts/flow_lm_weights_runtime.h"

#include <stdexcept>

#include <ggml.h>

#include "models/mimi/mimi_transformer_runtime.h"

namespace engine::models::pocket_tts {

std::shared_ptr<const FlowLMWeightsRuntime> make_flow_lm_weights_runtime(const FlowLMConfig& config,
                                                                          const FlowLMWeights& weights,
                                                                          const std::vector<float>& bos_emb,
                                                                          runtime::BackendKind backend_kind,
                                                                          uint64_t view_context_bytes) {
    auto built = std::make_shared<FlowLMWeightsRuntime>();
    built->input_linear = weights.input_linear;
    built->layers.reserve(static_cast<size_t>(config.num_layers));
    built->view_context.reset(ggml_init({static_cast<size_t>(view_context_bytes), nullptr, true}));
    if (!built->view_context) {
        throw std::runtime_error("Failed to initialize FlowLM weights view context");
    }
    built->backend_kind = backend_kind;
    const modules::ModuleBuildContext views{built->view_context.get(), "flow_lm_weights_runtime", backend_kind};
    for (int64_t i = 0; i < config.num_layers; ++i) {
        built->layers.push_back(
            mimi::transformer_block_weights(views, weights.layers.at(static_cast<size_t>(i)), config.hidden_size));
    }
    built->out_norm = weights.out_norm;
    built->out_eos = weights.out_eos;
    if (static_cast<int64_t>(weights.flow_net.res_blocks.size()) != config.flow_layers) {
        throw std::runtime_error("PocketTTS FlowNet residual layer count does not match config");
    }
    built->flow_net = weights.flow_net;
    if (static_cast<int64_t>(bos_emb.size()) != config.latent_dim) {
        throw std::runtime_error("flow_lm.bos_emb must have shape [latent_dim]");
    }
    built->bos_emb = bos_emb;
    return built;
}

}  // namespace engine::models::pocket_tts
