// The two-layer feed-forward network of a transformer block: C -> F, GELU, F -> C over the innermost axis.
#pragma once

#include <cstdint>

#include "engine/modules/linear.h"
#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct FeedForwardConfig {
    // Throws "FeedForwardConfig.hidden_size must be positive", "FeedForwardConfig.intermediate_size must be positive".
    FeedForwardConfig(int64_t hidden_size, int64_t intermediate_size, bool use_bias = true, int32_t activation = 0,
                      int32_t precision = 0);
    int64_t hidden_size;        // C
    int64_t intermediate_size;  // F
    bool use_bias;
    int32_t activation;  // GELU approximation: erf 0, tanh 1, quick 2
    int32_t precision;   // of both projections
};

struct FeedForwardWeights {
    LinearWeights linear1;  // weight [F, C], bias [F]
    LinearWeights linear2;  // weight [C, F], bias [C]
};

struct FeedForwardModule {
    // [..., C] (rank 1 to 4) -> [..., C]. With use_bias both projections need a bias, else
    // "FeedForward biases are required when use_bias is true". Throws std::runtime_error.
    static LogicalTensor build(const FeedForwardConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const FeedForwardWeights& weights);
};

}  // namespace engine::modules
