#include "models/pocket_tts/flow_lm_weights.h"

#include "engine/core/matrix_weights.h"

namespace engine::models::pocket_tts {
namespace {

using assets::TensorStorageType;
using modules::LinearWeights;
using modules::LogicalTensor;

// A projection matrix: LinearModule is its only reader, so a q8_0 one may be repacked for the int8 product.
LogicalTensor add_matrix(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType type) {
    return core::add_matrix_weight(store, source, name, type, source.info(name).shape);
}

LogicalTensor add_f32(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name) {
    return store.add_f32_weight(source, name, source.info(name).shape);
}

LinearWeights add_linear(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                         TensorStorageType type) {
    return {add_matrix(store, source, prefix + ".weight", type), add_f32(store, source, prefix + ".bias")};
}

modules::NormWeights add_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                              const std::string& prefix) {
    return {add_f32(store, source, prefix + ".weight"), add_f32(store, source, prefix + ".bias")};
}

modules::TimestepEmbeddingWeights add_time_embedding(core::BackendWeightStore& store, assets::TensorSource& source,
                                                     const std::string& prefix, TensorStorageType type) {
    modules::TimestepEmbeddingWeights weights;
    weights.freqs = add_f32(store, source, prefix + ".freqs");
    weights.linear1 = add_linear(store, source, prefix + ".mlp.0", type);
    weights.linear2 = add_linear(store, source, prefix + ".mlp.2", type);
    weights.rms_weight = add_f32(store, source, prefix + ".mlp.3.alpha");
    return weights;
}

modules::AdaLNResidualMLPWeights add_residual_block(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const std::string& prefix, TensorStorageType type) {
    modules::AdaLNResidualMLPWeights block;
    block.in_ln = add_norm(store, source, prefix + ".in_ln");
    block.adaLN_modulation = add_linear(store, source, prefix + ".adaLN_modulation.1", type);
    block.linear1 = add_linear(store, source, prefix + ".mlp.0", type);
    block.linear2 = add_linear(store, source, prefix + ".mlp.2", type);
    return block;
}

}  // namespace

FlowLMWeights add_flow_lm_weights(core::BackendWeightStore& store, assets::TensorSource& source, int64_t num_layers,
                                  int64_t flow_layers, TensorStorageType matmul_type) {
    FlowLMWeights weights;
    weights.input_linear.weight = add_matrix(store, source, "flow_lm.input_linear.weight", matmul_type);
    mimi::require_no_layer_past(source, kFlowLMLayerPrefix, num_layers);
    for (int64_t i = 0; i < num_layers; ++i) {
        weights.layers.push_back(mimi::load_transformer_layer_weights(
            store, source, kFlowLMLayerPrefix + std::to_string(i) + ".", matmul_type));
    }
    modules::TimedConditionedFlowMLPWeights& flow = weights.flow_net;
    for (size_t j = 0; j < flow.time_embed.size(); ++j) {
        flow.time_embed[j] =
            add_time_embedding(store, source, "flow_lm.flow_net.time_embed." + std::to_string(j), matmul_type);
    }
    flow.input_proj = add_linear(store, source, "flow_lm.flow_net.input_proj", matmul_type);
    flow.cond_embed = add_linear(store, source, "flow_lm.flow_net.cond_embed", matmul_type);
    mimi::require_no_layer_past(source, kFlowResBlockPrefix, flow_layers);
    for (int64_t i = 0; i < flow_layers; ++i) {
        flow.res_blocks.push_back(
            add_residual_block(store, source, kFlowResBlockPrefix + std::to_string(i), matmul_type));
    }
    flow.final_layer.adaLN_modulation =
        add_linear(store, source, "flow_lm.flow_net.final_layer.adaLN_modulation.1", matmul_type);
    flow.final_layer.linear = add_linear(store, source, "flow_lm.flow_net.final_layer.linear", matmul_type);
    weights.out_norm = add_norm(store, source, "flow_lm.out_norm");
    weights.out_eos = add_linear(store, source, "flow_lm.out_eos", matmul_type);
    weights.speaker_proj = add_matrix(store, source, std::string(mimi::kSpeakerProjName), matmul_type);
    return weights;
}

}  // namespace engine::models::pocket_tts
