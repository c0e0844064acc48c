// The causal transformer of the speech codec and synthesiser as graph builders: one pre-norm block
// (layer norm, streaming self-attention, optional layer scale, residual; layer norm, feed-forward,
// optional layer scale, residual), a stack that threads each layer's key/value prefix through and
// collects every layer's new keys and values, and a projected stack over channel-major [B, C, T] input.
//
// Shapes are logical (outermost first). The caller owns prefixes between graph runs: it passes each
// layer's cached keys and values and appends the returned new ones to its cache. Builds throw
// std::runtime_error; nodes made before a failure stay in the caller's context. No state is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/modules/attention.h"
#include "engine/modules/feed_forward.h"
#include "engine/modules/linear.h"
#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct StreamingTransformerEncoderBlockConfig {
    // Throws "StreamingTransformerEncoderBlockConfig.<field> must be positive" for hidden_size, num_heads,
    // intermediate_size, then "StreamingTransformerEncoderBlockConfig.hidden_size must be divisible by num_heads".
    StreamingTransformerEncoderBlockConfig(int64_t hidden_size, int64_t num_heads, int64_t intermediate_size,
                                           float eps = 1e-5f, bool use_bias = true, int32_t projection_precision = 0,
                                           int32_t attention_precision = 0, int32_t prefix_layout = kPrefixLayoutBTHD);
    int64_t hidden_size, num_heads, intermediate_size;
    float eps;  // of both layer norms (checked by NormConfig)
    bool use_bias;
    int32_t projection_precision, attention_precision, prefix_layout;
};

struct StreamingTransformerStackConfig {
    // Throws "StreamingTransformerStackConfig.<field> must be positive" for hidden_size, num_heads,
    // intermediate_size, layers.
    StreamingTransformerStackConfig(int64_t hidden_size, int64_t num_heads, int64_t intermediate_size, int64_t layers,
                                    float eps = 1e-5f, bool use_bias = true, int32_t projection_precision = 0,
                                    int32_t attention_precision = 0, int32_t prefix_layout = kPrefixLayoutBTHD);
    int64_t hidden_size, num_heads, intermediate_size, layers;
    float eps;
    bool use_bias;
    int32_t projection_precision, attention_precision, prefix_layout;
};

struct StreamingProjectedTransformerConfig {
    // Throws "StreamingProjectedTransformerConfig.<field> must be positive" for input_dimension,
    // output_dimension, hidden_size, num_heads, intermediate_size, layers.
    StreamingProjectedTransformerConfig(int64_t input_dimension, int64_t output_dimension, int64_t hidden_size,
                                        int64_t num_heads, int64_t intermediate_size, int64_t layers, float eps = 1e-5f,
                                        bool use_bias = true, int32_t projection_precision = 0,
                                        int32_t attention_precision = 0, int32_t prefix_layout = kPrefixLayoutBTHD);
    int64_t input_dimension, output_dimension, hidden_size, num_heads, intermediate_size, layers;
    float eps;
    bool use_bias;
    int32_t projection_precision, attention_precision, prefix_layout;
};

struct StreamingTransformerEncoderBlockWeights {
    NormWeights norm1;  // weight and bias required
    AttentionWeights self_attn;
    std::optional<LogicalTensor> layer_scale_1;  // per-channel scale, repeatable to [B, T, C]
    NormWeights norm2;                           // weight and bias required
    FeedForwardWeights feed_forward;
    std::optional<LogicalTensor> layer_scale_2;
};

using StreamingTransformerStackWeights = std::vector<StreamingTransformerEncoderBlockWeights>;

struct StreamingProjectedTransformerWeights {
    std::optional<LinearWeights> input_proj;  // input_dimension -> C
    StreamingTransformerStackWeights layers;
    std::optional<LinearWeights> output_proj;  // C -> output_dimension
};

// One layer's prefix (input) or new keys and values (output), in the configured prefix layout.
struct StreamingTransformerLayerState {
    std::optional<LogicalTensor> key;
    std::optional<LogicalTensor> value;
};

// One entry per layer; absent means no layer has a prefix.
using StreamingTransformerStackState = std::optional<std::vector<StreamingTransformerLayerState>>;

struct StreamingTransformerStackOutput {
    LogicalTensor output;
    std::vector<StreamingTransformerLayerState> layers;  // every layer's new key and value
};

struct StreamingTransformerEncoderBlockModule {
    // input [B, T, C] -> output [B, T, C] with the attention's new key and value.
    static StreamingLayerOutput build(const StreamingTransformerEncoderBlockConfig& config,
                                      const ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const LogicalTensor& positions,
                                      const StreamingTransformerEncoderBlockWeights& weights,
                                      const std::optional<LogicalTensor>& prefix_key,
                                      const std::optional<LogicalTensor>& prefix_value,
                                      const std::optional<LogicalTensor>& mask);
    // The same block with its attention writing into and reading a cache in place
    // (StreamingSelfAttentionModule::build_over_cache); batch 1.
    static StreamingLayerOutput build_over_cache(const StreamingTransformerEncoderBlockConfig& config,
                                                 const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const LogicalTensor& positions,
                                                 const StreamingTransformerEncoderBlockWeights& weights,
                                                 const AttentionCache& cache, const LogicalTensor& mask);
};

struct StreamingTransformerStackModule {
    // Throws "StreamingTransformerStackWeights layer count does not match config.layers" and
    // "StreamingTransformerStackState layer count does not match config.layers".
    static StreamingTransformerStackOutput build(const StreamingTransformerStackConfig& config,
                                                 const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const LogicalTensor& positions,
                                                 const StreamingTransformerStackWeights& weights,
                                                 const StreamingTransformerStackState& state,
                                                 const std::optional<LogicalTensor>& mask);
};

struct StreamingProjectedTransformerModule {
    // input_bct [B, input_dimension, T] -> output [B, C', T] (a view), C' = output_dimension with an output
    // projection and hidden_size without. Throws "StreamingProjectedTransformerModule input channel dimension
    // mismatch".
    static StreamingTransformerStackOutput build(const StreamingProjectedTransformerConfig& config,
                                                 const ModuleBuildContext& ctx, const LogicalTensor& input_bct,
                                                 const LogicalTensor& positions,
                                                 const StreamingProjectedTransformerWeights& weights,
                                                 const StreamingTransformerStackState& state,
                                                 const std::optional<LogicalTensor>& mask);
};

// x times the scale repeated to x's shape; a scale that does not tile x fails before any node.
LogicalTensor apply_layer_scale(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& scale);

}  // namespace engine::modules
