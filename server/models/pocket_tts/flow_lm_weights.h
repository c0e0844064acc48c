// The FlowLM generator's weights on a session's backend: the input projection, the causal transformer's
// layers, the flow network, the output norm, the end-of-speech head and the speaker projection, declared
// in a backend weight store in the order of the weight file's table (the caller uploads the store).
//
// Storage: projection matrices take the matmul type; biases, norms, layer scales, the timestep
// frequency tables and their output scales are always F32. Shapes are logical, outermost first, as the
// configuration gives them: a tensor stored in another shape fails the load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/flow_network.h"
#include "engine/modules/linear.h"
#include "models/mimi/mimi_weights.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

inline constexpr const char* kFlowLMLayerPrefix = "flow_lm.transformer.layers.";
inline constexpr const char* kFlowResBlockPrefix = "flow_lm.flow_net.res_blocks.";

struct FlowLMWeights {
    modules::LinearWeights input_linear;                  // [W, L], no bias
    std::vector<mimi::TransformerLayerWeights> layers;    // one per transformer layer
    modules::TimedConditionedFlowMLPWeights flow_net;     // one residual block per flow layer
    modules::NormWeights out_norm;                        // [W], [W]
    modules::LinearWeights out_eos;                       // [1, W], [1]
    modules::LogicalTensor speaker_proj;                  // [W, mimi inner_dim]
};

// Declares the FlowLM tensors: config.num_layers transformer layers (the layer record and loader the Mimi
// transformers use) and config.flow_layers residual blocks of the flow network, each in the shape the
// configuration gives it; the speaker projection reads `speaker_inner_dim` (the Mimi inner dimension)
// values. A missing tensor fails with the source's missing-tensor message, one of another shape with
// mimi::require_weight_shape's.
FlowLMWeights add_flow_lm_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                  const FlowLMConfig& config, int64_t speaker_inner_dim,
                                  assets::TensorStorageType matmul_type);

}  // namespace engine::models::pocket_tts
