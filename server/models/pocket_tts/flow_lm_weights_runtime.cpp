#include "models/pocket_tts/flow_lm_weights_runtime.h"

#include <stdexcept>

#include <ggml.h>

namespace engine::models::pocket_tts {
namespace {

using modules::LogicalTensor;

// Rows [r h, (r + 1) h) of a packed [3h, h] projection as an [h, h] view (no copy).
LogicalTensor packed_rows(ggml_context* context, const LogicalTensor& packed, int64_t hidden, int64_t part) {
    ggml_tensor* view = ggml_view_2d(context, packed.tensor, hidden, hidden, packed.tensor->nb[1],
                                     static_cast<size_t>(part * hidden) * packed.tensor->nb[1]);
    return modules::wrap_logical_tensor(view, modules::TensorShape{hidden, hidden}, packed.type);
}

modules::AttentionWeights split_attention(ggml_context* context, const mimi::TransformerLayerWeights& layer,
                                          int64_t hidden) {
    const LogicalTensor& packed = layer.self_attn_in_proj;
    if (packed.shape != modules::TensorShape{3 * hidden, hidden}) {
        throw std::runtime_error("Packed attention weight must have shape [3 * hidden_size, hidden_size]");
    }
    modules::AttentionWeights attention;
    attention.q_proj.weight = packed_rows(context, packed, hidden, 0);
    attention.k_proj.weight = packed_rows(context, packed, hidden, 1);
    attention.v_proj.weight = packed_rows(context, packed, hidden, 2);
    attention.out_proj.weight = layer.self_attn_out_proj;
    return attention;
}

}  // namespace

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
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const mimi::TransformerLayerWeights& layer = weights.layers.at(static_cast<size_t>(i));
        modules::StreamingTransformerEncoderBlockWeights block;
        block.norm1 = layer.norm1;
        block.self_attn = split_attention(built->view_context.get(), layer, config.hidden_size);
        block.layer_scale_1 = layer.layer_scale_1;
        block.norm2 = layer.norm2;
        block.feed_forward.linear1 = layer.linear1;
        block.feed_forward.linear2 = layer.linear2;
        block.layer_scale_2 = layer.layer_scale_2;
        built->layers.push_back(std::move(block));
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
