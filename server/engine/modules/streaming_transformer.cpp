// The streaming transformer block, stack and projected stack.
#include "engine/modules/streaming_transformer.h"

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/module_support.h"

namespace engine::modules {
namespace {

using detail::require_positive;

// Adds the graph nodes of a pre-norm transformer through nested builders. The projected build
// swaps channel-major input to time-major, projects it if weights for that are given, and hands it
// to the stack build, which loops over the layers and feeds each block's output to the next. Both
// block entry points go through build_block, which takes the attention as a callable, so the
// prefix and cache variants share the same norms, scales and residuals. New keys and values travel
// back beside the output and are collected per layer. Configurations are checked on construction,
// and each level constructs the one for the level below.
StreamingTransformerEncoderBlockConfig block_config(const StreamingTransformerStackConfig& c) {
    // The values are matched by position to the block constructor's parameters, several of which
    // share a type, so a swapped pair would still compile. That constructor also adds the
    // divisibility check the stack configuration does not make: hidden_size 10 with 4 heads throws
    // here, when the first layer is built.
    return {c.hidden_size,          c.num_heads,           c.intermediate_size, c.eps, c.use_bias,
            c.projection_precision, c.attention_precision, c.prefix_layout};
}

// The pre-norm block around whichever attention `attend` builds from the configuration and the normed input.
template <typename Attend>
StreamingLayerOutput build_block(const StreamingTransformerEncoderBlockConfig& config, const ModuleBuildContext& ctx,
                                 const LogicalTensor& input, const StreamingTransformerEncoderBlockWeights& weights,
                                 Attend attend) {
    // Equal bounds pin the rank to exactly 3, and the check rejects an invalid handle before its
    // shape is read.
    input.expect_rank_between(3, 3, "input");
    input.expect_last_dim(config.hidden_size, "input");
    // One norm configuration serves both layer norms, which differ only in their weights.
    const NormConfig norm(config.hidden_size, config.eps, true, true, false);
    const AttentionConfig attention(config.hidden_size, config.num_heads, config.use_bias, config.projection_precision,
                                    config.attention_precision, config.prefix_layout);
    const FeedForwardConfig feed_forward(config.hidden_size, config.intermediate_size, config.use_bias, 0,
                                         config.projection_precision);

    // h = x + scale_1 * attention(norm1(x))
    const LogicalTensor a = build_layer_norm(ctx, norm, input, weights.norm1);
    // attended keeps the attention's key and value until the return; only its output field is
    // replaced, at the end of the block.
    StreamingLayerOutput attended = attend(attention, a);
    LogicalTensor attn_out = attended.output;
    // Without a scale no node is added and the attention output enters the residual unchanged.
    if (weights.layer_scale_1) {
        attn_out = apply_layer_scale(ctx, attn_out, *weights.layer_scale_1);
    }
    // The residual adds the raw input, not the normed a, so the identity path runs through the
    // block without normalisation.
    const LogicalTensor h = ResidualAddModule().build(ctx, input, attn_out);

    // out = h + scale_2 * feed_forward(norm2(h))
    LogicalTensor ff = FeedForwardModule::build(feed_forward, ctx, build_layer_norm(ctx, norm, h, weights.norm2),
                                                weights.feed_forward);
    if (weights.layer_scale_2) {
        ff = apply_layer_scale(ctx, ff, *weights.layer_scale_2);
    }
    // Overwrites the attention output with the block output, so the caller gets the final hidden
    // states together with the keys and values made on the way.
    attended.output = ResidualAddModule().build(ctx, h, ff);
    return attended;
}

}  // namespace

StreamingTransformerEncoderBlockConfig::StreamingTransformerEncoderBlockConfig(int64_t hidden, int64_t heads,
                                                                               int64_t intermediate, float eps_,
                                                                               bool bias, int32_t projection,
                                                                               int32_t attention, int32_t layout)
    : hidden_size(hidden),
      num_heads(heads),
      intermediate_size(intermediate),
      eps(eps_),
      use_bias(bias),
      projection_precision(projection),
      attention_precision(attention),
      prefix_layout(layout) {
    // The checks run in this order after the members are set, so the first failing field decides
    // the message.
    require_positive(hidden_size, "StreamingTransformerEncoderBlockConfig.hidden_size");
    require_positive(num_heads, "StreamingTransformerEncoderBlockConfig.num_heads");
    require_positive(intermediate_size, "StreamingTransformerEncoderBlockConfig.intermediate_size");
    // num_heads is already known to be positive here, so the remainder cannot divide by zero. With
    // 512 channels, 8 heads leave remainder 0 and pass, while 6 heads leave 2 and throw.
    if (hidden_size % num_heads != 0) {
        throw std::runtime_error("StreamingTransformerEncoderBlockConfig.hidden_size must be divisible by num_heads");
    }
}

StreamingTransformerStackConfig::StreamingTransformerStackConfig(int64_t hidden, int64_t heads, int64_t intermediate,
                                                                 int64_t layers_, float eps_, bool bias,
                                                                 int32_t projection, int32_t attention, int32_t layout)
    : hidden_size(hidden),
      num_heads(heads),
      intermediate_size(intermediate),
      layers(layers_),
      eps(eps_),
      use_bias(bias),
      projection_precision(projection),
      attention_precision(attention),
      prefix_layout(layout) {
    // Only positivity is checked at this level; block_config applies the head divisibility rule
    // once a layer is built.
    require_positive(hidden_size, "StreamingTransformerStackConfig.hidden_size");
    require_positive(num_heads, "StreamingTransformerStackConfig.num_heads");
    require_positive(intermediate_size, "StreamingTransformerStackConfig.intermediate_size");
    require_positive(layers, "StreamingTransformerStackConfig.layers");
}

StreamingProjectedTransformerConfig::StreamingProjectedTransformerConfig(int64_t input_dim, int64_t output_dim,
                                                                         int64_t hidden, int64_t heads,
                                                                         int64_t intermediate, int64_t layers_,
                                                                         float eps_, bool bias, int32_t projection,
                                                                         int32_t attention, int32_t layout)
    : input_dimension(input_dim),
      output_dimension(output_dim),
      hidden_size(hidden),
      num_heads(heads),
      intermediate_size(intermediate),
      layers(layers_),
      eps(eps_),
      use_bias(bias),
      projection_precision(projection),
      attention_precision(attention),
      prefix_layout(layout) {
    // Both outer dimensions must be positive even when the weights carry no input or output
    // projection and the value goes unused by a linear layer.
    require_positive(input_dimension, "StreamingProjectedTransformerConfig.input_dimension");
    require_positive(output_dimension, "StreamingProjectedTransformerConfig.output_dimension");
    require_positive(hidden_size, "StreamingProjectedTransformerConfig.hidden_size");
    require_positive(num_heads, "StreamingProjectedTransformerConfig.num_heads");
    require_positive(intermediate_size, "StreamingProjectedTransformerConfig.intermediate_size");
    require_positive(layers, "StreamingProjectedTransformerConfig.layers");
}

// The product has x's shape, so it can take the place of x in the residual that follows.
LogicalTensor apply_layer_scale(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& scale) {
    detail::require_context(ctx);
    // ggml_repeat aborts on a scale that does not tile x.
    if (!x.is_valid() || !scale.is_valid() || !ggml_can_repeat(scale.tensor, x.tensor)) {
        // Printing the shapes does not touch the tensors, so the message can be formed for an
        // invalid handle too.
        throw std::runtime_error("layer scale " + scale.shape.to_string() + " does not repeat to " +
                                 x.shape.to_string());
    }
    // ggml aligns shapes from the innermost axis: a scale [512] has sizes {512, 1, 1}, and x [2,
    // 10, 512] has {512, 10, 2}, so the scale is repeated over 10 steps and 2 batches.
    ggml_tensor* repeated = ggml_repeat(ctx.ggml, scale.tensor, x.tensor);
    // ggml_mul gives the product the element type of x, and the wrapper records F32 without
    // comparing, so x has to be F32.
    return detail::wrap_f32(ggml_mul(ctx.ggml, x.tensor, repeated), x.shape);
}

StreamingLayerOutput StreamingTransformerEncoderBlockModule::build(
    const StreamingTransformerEncoderBlockConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
    const LogicalTensor& positions, const StreamingTransformerEncoderBlockWeights& weights,
    const std::optional<LogicalTensor>& prefix_key, const std::optional<LogicalTensor>& prefix_value,
    const std::optional<LogicalTensor>& mask) {
    // The lambda captures by reference, which is sound because build_block calls it before
    // returning and does not store it.
    return build_block(config, ctx, input, weights, [&](const AttentionConfig& attention, const LogicalTensor& a) {
        return StreamingSelfAttentionModule::build(attention, ctx, a, positions, weights.self_attn, prefix_key,
                                                   prefix_value, mask);
    });
}

StreamingLayerOutput StreamingTransformerEncoderBlockModule::build_over_cache(
    const StreamingTransformerEncoderBlockConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
    const LogicalTensor& positions, const StreamingTransformerEncoderBlockWeights& weights, const AttentionCache& cache,
    const LogicalTensor& mask) {
    // Here the mask is required and the cache replaces the optional prefix pair; the rest of the
    // block is the same as in build.
    return build_block(config, ctx, input, weights, [&](const AttentionConfig& attention, const LogicalTensor& a) {
        return StreamingSelfAttentionModule::build_over_cache(attention, ctx, a, positions, weights.self_attn, cache,
                                                              mask);
    });
}

// Chains the blocks by rebinding one handle: x starts as the input, becomes each block's output in
// turn, and ends as the stack's output. Positions and mask are the same for each layer.
StreamingTransformerStackOutput StreamingTransformerStackModule::build(
    const StreamingTransformerStackConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
    const LogicalTensor& positions, const StreamingTransformerStackWeights& weights,
    const StreamingTransformerStackState& state, const std::optional<LogicalTensor>& mask) {
    // Both counts are compared before any block is built. The loop runs over the weights and
    // indexes the state with the same i, so a shorter state would be read past its end.
    if (static_cast<int64_t>(weights.size()) != config.layers) {
        throw std::runtime_error("StreamingTransformerStackWeights layer count does not match config.layers");
    }
    if (state && static_cast<int64_t>(state->size()) != config.layers) {
        throw std::runtime_error("StreamingTransformerStackState layer count does not match config.layers");
    }
    StreamingTransformerStackOutput result;
    result.layers.reserve(static_cast<size_t>(config.layers));
    LogicalTensor x = input;
    for (size_t i = 0; i < weights.size(); ++i) {
        // Without a state each layer gets an empty key and value. With one, a layer's entry may
        // still hold empty optionals, which are passed on as they are.
        const std::optional<LogicalTensor> prefix_key = state ? (*state)[i].key : std::nullopt;
        const std::optional<LogicalTensor> prefix_value = state ? (*state)[i].value : std::nullopt;
        const StreamingLayerOutput block = StreamingTransformerEncoderBlockModule::build(
            block_config(config), ctx, x, positions, weights[i], prefix_key, prefix_value, mask);
        x = block.output;
        // Pushed in layer order, so entry i belongs to weights[i] and lines up with state entry i
        // on the next run.
        result.layers.push_back({block.key, block.value});
    }
    result.output = x;
    return result;
}

// Wraps the stack in a layout change on each side. Only the output is projected and permuted back;
// the per-layer keys and values are returned just as the stack produced them.
StreamingTransformerStackOutput StreamingProjectedTransformerModule::build(
    const StreamingProjectedTransformerConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input_bct,
    const LogicalTensor& positions, const StreamingProjectedTransformerWeights& weights,
    const StreamingTransformerStackState& state, const std::optional<LogicalTensor>& mask) {
    input_bct.expect_rank_between(3, 3, "input_bct");
    // The rank check above makes index 1 the channel axis; for [1, 80, 100] it compares 80 with
    // input_dimension.
    if (input_bct.shape.dims[1] != config.input_dimension) {
        throw std::runtime_error("StreamingProjectedTransformerModule input channel dimension mismatch");
    }
    // [B, C_in, T] -> [B, T, C_in]
    LogicalTensor x = materialize_logical_tensor(ctx, permute_logical_tensor(ctx, input_bct, {0, 2, 1}));
    // Without an input projection the channels go straight into the first block, whose
    // last-dimension check then requires input_dimension to equal hidden_size: 80 channels against
    // a hidden size of 512 throw there.
    if (weights.input_proj) {
        x = LinearModule({config.input_dimension, config.hidden_size, config.use_bias, config.projection_precision})
                .build(ctx, x, *weights.input_proj);
    }
    const StreamingTransformerStackConfig stack(config.hidden_size, config.num_heads, config.intermediate_size,
                                                config.layers, config.eps, config.use_bias, config.projection_precision,
                                                config.attention_precision, config.prefix_layout);
    // The layer count checks happen inside this call, after the nodes for the input permutation
    // and projection have been added.
    StreamingTransformerStackOutput result =
        StreamingTransformerStackModule::build(stack, ctx, x, positions, weights.layers, state, mask);
    LogicalTensor y = result.output;
    // Without an output projection the stack's hidden_size channels are returned and
    // output_dimension has no effect on the result.
    if (weights.output_proj) {
        y = LinearModule({config.hidden_size, config.output_dimension, config.use_bias, config.projection_precision})
                .build(ctx, y, *weights.output_proj);
    }
    // [B, T, C'] -> [B, C', T], a view
    result.output = permute_logical_tensor(ctx, y, {0, 2, 1});
    return result;
}

}  // namespace engine::modules
