/*
 * Declares the FlowLM tensors in a backend weight store, with the shapes worked out from the
 * configuration. Small helpers build up from single tensors to linear layers, norms and
 * flow-network blocks, and add_flow_lm_weights calls them in a fixed order while filling one
 * FlowLMWeights record. That order matters, because the store receives its declarations in it. An
 * exception part way returns no record, though the tensors declared before it have already been
 * handed to the store.
 */
#include "models/pocket_tts/flow_lm_weights.h"

#include "engine/core/matrix_weights.h"

namespace engine::models::pocket_tts {
namespace {

using assets::TensorStorageType;
using modules::LinearWeights;
using modules::LogicalTensor;

// A projection matrix: LinearModule is its only reader, so a q8_0 one may be repacked for the int8 product.
LogicalTensor add_matrix(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType type, const std::vector<int64_t>& dims) {
    // The check comes first so that a tensor of the wrong shape stops the load before the store is
    // given it.
    mimi::require_weight_shape(source, name, dims);
    return core::add_matrix_weight(store, source, name, type, dims);
}

LogicalTensor add_f32(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                      const std::vector<int64_t>& dims) {
    mimi::require_weight_shape(source, name, dims);
    return store.add_f32_weight(source, name, dims);
}

// "<prefix>.weight" [out, in] and "<prefix>.bias" [out].
LinearWeights add_linear(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                         TensorStorageType type, int64_t in, int64_t out) {
    // Braced initialisation evaluates left to right, so the weight is declared before the bias;
    // passing both to a plain function call would leave that order open. A layer from 32 inputs to
    // 1024 outputs asks for a weight of [1024, 32] and a bias of [1024].
    return {add_matrix(store, source, prefix + ".weight", type, {out, in}),
            add_f32(store, source, prefix + ".bias", {out})};
}

modules::NormWeights add_norm(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                              int64_t width) {
    return {add_f32(store, source, prefix + ".weight", {width}), add_f32(store, source, prefix + ".bias", {width})};
}

// The flow network's timestep embedding of width `hidden`.
modules::TimestepEmbeddingWeights add_time_embedding(core::BackendWeightStore& store, assets::TensorSource& source,
                                                     const std::string& prefix, TensorStorageType type,
                                                     int64_t hidden) {
    constexpr int64_t frequencies = modules::kFlowTimestepFrequencySize;
    modules::TimestepEmbeddingWeights weights;
    // The table is half as wide as the input of linear1, since a sinusoidal embedding takes a
    // cosine and a sine of each frequency.
    weights.freqs = add_f32(store, source, prefix + ".freqs", {frequencies / 2});
    weights.linear1 = add_linear(store, source, prefix + ".mlp.0", type, frequencies, hidden);
    weights.linear2 = add_linear(store, source, prefix + ".mlp.2", type, hidden, hidden);
    weights.rms_weight = add_f32(store, source, prefix + ".mlp.3.alpha", {hidden});
    return weights;
}

// A residual block of the flow network, `hidden` wide throughout (its condition too).
modules::AdaLNResidualMLPWeights add_residual_block(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const std::string& prefix, TensorStorageType type, int64_t hidden) {
    modules::AdaLNResidualMLPWeights block;
    block.in_ln = add_norm(store, source, prefix + ".in_ln", hidden);
    // Three values per channel are made from the condition here, against two in the final layer:
    // with a flow width of 512 the weight is [1536, 512].
    block.adaLN_modulation = add_linear(store, source, prefix + ".adaLN_modulation.1", type, hidden, 3 * hidden);
    block.linear1 = add_linear(store, source, prefix + ".mlp.0", type, hidden, hidden);
    block.linear2 = add_linear(store, source, prefix + ".mlp.2", type, hidden, hidden);
    return block;
}

}  // namespace

FlowLMWeights add_flow_lm_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                  const FlowLMConfig& config, int64_t speaker_inner_dim,
                                  TensorStorageType matmul_type) {
    const int64_t w = config.hidden_size;
    const int64_t latent = config.latent_dim;
    const int64_t flow_dim = config.flow_dim;
    FlowLMWeights weights;
    weights.input_linear.weight = add_matrix(store, source, "flow_lm.input_linear.weight", matmul_type, {w, latent});
    // The loop below asks only for layers 0 to num_layers - 1, so by itself it would accept a file
    // holding more layers than the configuration says.
    mimi::require_no_layer_past(source, kFlowLMLayerPrefix, config.num_layers);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        weights.layers.push_back(mimi::load_transformer_layer_weights(
            store, source, kFlowLMLayerPrefix + std::to_string(i) + ".", w, config.intermediate_size, matmul_type));
    }
    modules::TimedConditionedFlowMLPWeights& flow = weights.flow_net;
    // The number of embeddings is fixed by the record, not by the configuration, and the index j
    // doubles as the number in the tensor names.
    for (size_t j = 0; j < flow.time_embed.size(); ++j) {
        flow.time_embed[j] = add_time_embedding(store, source, "flow_lm.flow_net.time_embed." + std::to_string(j),
                                                matmul_type, flow_dim);
    }
    flow.input_proj = add_linear(store, source, "flow_lm.flow_net.input_proj", matmul_type, latent, flow_dim);
    flow.cond_embed = add_linear(store, source, "flow_lm.flow_net.cond_embed", matmul_type, w, flow_dim);
    mimi::require_no_layer_past(source, kFlowResBlockPrefix, config.flow_layers);
    for (int64_t i = 0; i < config.flow_layers; ++i) {
        // The prefix is passed without a final dot because add_residual_block puts one before each
        // part, as in "flow_lm.flow_net.res_blocks.0.in_ln.weight"; the transformer layer loader
        // above is given its prefix with the dot.
        flow.res_blocks.push_back(
            add_residual_block(store, source, kFlowResBlockPrefix + std::to_string(i), matmul_type, flow_dim));
    }
    flow.final_layer.adaLN_modulation = add_linear(store, source, "flow_lm.flow_net.final_layer.adaLN_modulation.1",
                                                   matmul_type, flow_dim, 2 * flow_dim);
    flow.final_layer.linear =
        add_linear(store, source, "flow_lm.flow_net.final_layer.linear", matmul_type, flow_dim, latent);
    weights.out_norm = add_norm(store, source, "flow_lm.out_norm", w);
    weights.out_eos = add_linear(store, source, "flow_lm.out_eos", matmul_type, w, 1);
    // Same [out, in] layout as the linear layers, with the output width w first, but only a matrix
    // is declared and no bias.
    weights.speaker_proj =
        add_matrix(store, source, std::string(mimi::kSpeakerProjName), matmul_type, {w, speaker_inner_dim});
    return weights;
}

}  // namespace engine::models::pocket_tts
