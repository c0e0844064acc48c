/*
 * Arranges loaded FlowLM weights into one shared record for building graphs. The memory figure
 * given by the caller is checked first, then the view context is made, the transformer layers are
 * turned into blocks with views in that context, and the other weights are copied across. The
 * record owns the context, so a failure part way releases both.
 */
#include "models/pocket_tts/flow_lm_weights_runtime.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include <ggml.h>

#include "engine/core/checked_size.h"
#include "engine/runtime/request_refusal.h"
#include "models/mimi/mimi_transformer_runtime.h"

namespace engine::models::pocket_tts {
namespace {

// The query, key and value rows of each layer's packed attention projection.
constexpr uint64_t kViewsPerLayer = 3;

// The header bytes of the views; none when they do not fit 64 bits.
std::optional<uint64_t> view_context_bytes_needed(const FlowLMConfig& config) {
    // Clamped because a negative count cast to unsigned would become huge: -1 would turn into 2^64
    // - 1 and overflow the product below.
    const auto layers = static_cast<uint64_t>(std::max<int64_t>(config.num_layers, 0));
    const std::optional<uint64_t> views = core::checked_mul(layers, kViewsPerLayer);
    return views ? core::checked_mul(*views, ggml_tensor_overhead()) : std::nullopt;
}

}  // namespace

void require_flow_lm_weights_view_capacity(const FlowLMConfig& config, uint64_t view_context_bytes) {
    const std::optional<uint64_t> needed = view_context_bytes_needed(config);
    if (needed && *needed <= view_context_bytes) {
        return;
    }
    constexpr uint64_t kMiB = 1024 * 1024;
    // Rounded up, while the figure given is rounded down, so a shortfall never reads as enough:
    // needing 1.5 MiB with 1.2 MiB given prints 2 against 1. A product past 64 bits is at least
    // 2^64 bytes, which is 2^44 MiB.
    const std::string needed_mib = needed ? std::to_string(*needed / kMiB + (*needed % kMiB != 0)) : "more than 2^44";
    throw runtime::RequestRefusal("FlowLM weights runtime needs " + needed_mib +
                                  " MiB of view context; pocket_tts.flow_weights_view_context_mb gives " +
                                  std::to_string(view_context_bytes / kMiB) + " MiB");
}

std::shared_ptr<const FlowLMWeightsRuntime> make_flow_lm_weights_runtime(const FlowLMConfig& config,
                                                                         const FlowLMWeights& weights,
                                                                         const std::vector<float>& bos_emb,
                                                                         runtime::BackendKind backend_kind,
                                                                         uint64_t view_context_bytes) {
    require_flow_lm_weights_view_capacity(config, view_context_bytes);
    auto built = std::make_shared<FlowLMWeightsRuntime>();
    built->input_linear = weights.input_linear;
    built->layers.reserve(static_cast<size_t>(config.num_layers));
    // With no buffer passed, ggml allocates the memory itself. The final true is no_alloc, which
    // keeps tensor data out of the context, so its size has to cover headers only.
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
    // The blocks are copied as a whole vector, so this comparison has to catch both too few and
    // too many; in the layer loop above, at() throws only when there are too few.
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
