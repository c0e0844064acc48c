// The FlowLM weights arranged into the records the graph modules take, shared by every FlowLM graph
// runtime of a session. The one thing made here are the query, key and value row views of each layer's
// packed attention projection; their headers live in a small header-only context of this runtime, their
// data in the backend weights, which must outlive the runtime. Immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ggml-cpp.h>

#include "engine/modules/flow_network.h"
#include "engine/modules/streaming_transformer.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/pocket_tts/flow_lm_weights.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

struct FlowLMWeightsRuntime {
    ggml_context_ptr view_context;
    modules::LinearWeights input_linear;
    std::vector<modules::StreamingTransformerEncoderBlockWeights> layers;
    modules::NormWeights out_norm;
    modules::LinearWeights out_eos;
    modules::TimedConditionedFlowMLPWeights flow_net;
    std::vector<float> bos_emb;  // latent_dim values
    runtime::BackendKind backend_kind = runtime::BackendKind::cpu;
};

// Throws runtime::RequestRefusal "FlowLM weights runtime needs <N> MiB of view context;
// pocket_tts.flow_weights_view_context_mb gives <M> MiB" when `view_context_bytes` cannot hold the
// headers of the configuration's views: three per transformer layer (the flow network's blocks make
// none). ggml ends the process when a context runs out of room, so this is checked before a context is
// made; loading a model checks it already, so a model that can never speak with the option given does
// not load.
void require_flow_lm_weights_view_capacity(const FlowLMConfig& config, uint64_t view_context_bytes);

// Throws the capacity refusal above, "Failed to initialize FlowLM weights view context",
// std::out_of_range when the weights hold fewer layers than config.num_layers, "Packed attention weight
// must have shape [3 * hidden_size, hidden_size]", "PocketTTS FlowNet residual layer count does not match
// config" (against config.flow_layers) and "flow_lm.bos_emb must have shape [latent_dim]".
std::shared_ptr<const FlowLMWeightsRuntime> make_flow_lm_weights_runtime(const FlowLMConfig& config,
                                                                         const FlowLMWeights& weights,
                                                                         const std::vector<float>& bos_emb,
                                                                         runtime::BackendKind backend_kind,
                                                                         uint64_t view_context_bytes);

}  // namespace engine::models::pocket_tts
