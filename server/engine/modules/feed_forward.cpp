// The feed-forward network built from the projection and GELU modules.
#include "engine/modules/feed_forward.h"

#include <stdexcept>

#include "engine/modules/elementwise_modules.h"
#include "engine/modules/module_support.h"

namespace engine::modules {

// The activation mode is stored unchecked; an unsupported value only surfaces when GELUModule
// builds.
FeedForwardConfig::FeedForwardConfig(int64_t hidden, int64_t intermediate, bool bias, int32_t activation_,
                                     int32_t precision_)
    : hidden_size(hidden),
      intermediate_size(intermediate),
      use_bias(bias),
      activation(activation_),
      precision(precision_) {
    detail::require_positive(hidden_size, "FeedForwardConfig.hidden_size");
    detail::require_positive(intermediate_size, "FeedForwardConfig.intermediate_size");
}

LogicalTensor FeedForwardModule::build(const FeedForwardConfig& config, const ModuleBuildContext& ctx,
                                       const LogicalTensor& input, const FeedForwardWeights& weights) {
    input.expect_rank_between(1, 4, "input");
    input.expect_last_dim(config.hidden_size, "input");
    // Tested before either projection is built, so a missing bias on the second cannot leave the
    // first one's nodes behind in the context.
    if (config.use_bias && (!weights.linear1.bias || !weights.linear2.bias)) {
        throw std::runtime_error("FeedForward biases are required when use_bias is true");
    }
    // The two projections mirror each other and share the bias and precision settings: with C = 4
    // and F = 16, an input of [2, 4] becomes [2, 16] and returns to [2, 4].
    const LinearModule up({config.hidden_size, config.intermediate_size, config.use_bias, config.precision});
    const LinearModule down({config.intermediate_size, config.hidden_size, config.use_bias, config.precision});
    // The inner build runs first, so an unsupported activation mode throws after the first
    // projection's nodes exist.
    const LogicalTensor hidden = GELUModule({config.activation}).build(ctx, up.build(ctx, input, weights.linear1));
    return down.build(ctx, hidden, weights.linear2);
}

}  // namespace engine::modules
