// The projection and the normalisation modules.
#include "engine/modules/linear.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/module_support.h"

namespace engine::modules {
namespace {

// An F32 per-feature tensor of shape [hidden], checked under `name`.
ggml_tensor* feature_vector(const ModuleBuildContext& ctx, const LogicalTensor& t, int64_t hidden, const char* name) {
    t.expect_shape(TensorShape{hidden}, name);
    const LogicalTensor dense = materialize_logical_tensor(ctx, t);
    if (dense.type == GGML_TYPE_F32) {
        return dense.tensor;
    }
    return ggml_cast(ctx.ggml, dense.tensor, GGML_TYPE_F32);
}

}  // namespace

LinearConfig::LinearConfig(int64_t in, int64_t out, bool bias, int32_t precision_)
    : in_features(in), out_features(out), use_bias(bias), precision(precision_) {
    if (in_features <= 0 || out_features <= 0) {
        throw std::runtime_error("LinearConfig features must be positive");
    }
}

LogicalTensor LinearModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const LinearWeights& weights) const {
    const LinearConfig& c = config_;
    detail::require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    input.expect_last_dim(c.in_features, "input");
    weights.weight.expect_shape(TensorShape{c.out_features, c.in_features}, "weight");
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when LinearConfig.use_bias is true");
        }
        weights.bias->expect_shape(TensorShape{c.out_features}, "bias");
    }
    // All outer axes flattened into rows, so one product serves every rank.
    const int64_t rows = input.shape.rank == 1 ? 1 : input.shape.leading_count();
    const LogicalTensor flat =
        reshape_logical_tensor(ctx, materialize_logical_tensor(ctx, input), TensorShape{rows, c.in_features});
    ggml_tensor* y = ggml_mul_mat(ctx.ggml, weights.weight.tensor, flat.tensor);  // ne (out, rows)
    if (c.precision != 0) {
        ggml_mul_mat_set_prec(y, static_cast<ggml_prec>(c.precision));
    }
    if (c.use_bias) {
        y = ggml_add(ctx.ggml, y, materialize_logical_tensor(ctx, *weights.bias).tensor);
    }
    const LogicalTensor projected = detail::wrap_f32(y, TensorShape{rows, c.out_features});
    return reshape_logical_tensor(ctx, projected, input.shape.with_last_dim(c.out_features));
}

NormConfig::NormConfig(int64_t hidden, float eps_, bool weight, bool bias, bool dense)
    : hidden_size(hidden), eps(eps_), use_weight(weight), use_bias(bias), input_is_dense(dense) {
    if (hidden_size <= 0) {
        throw std::runtime_error("NormConfig.hidden_size must be positive");
    }
    if (!(eps > 0.0f)) {
        throw std::runtime_error("NormConfig.eps must be positive");
    }
}

LogicalTensor NormModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights,
                                NormOperation operation) const {
    const NormConfig& c = config_;
    detail::require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    input.expect_last_dim(c.hidden_size, "input");
    const LogicalTensor x = c.input_is_dense ? input : materialize_logical_tensor(ctx, input);
    ggml_tensor* y = operation(ctx.ggml, x.tensor, c.eps);
    if (c.use_weight) {
        if (!weights.weight) {
            throw std::runtime_error("weight is required when NormConfig.use_weight is true");
        }
        y = ggml_mul(ctx.ggml, y, feature_vector(ctx, *weights.weight, c.hidden_size, "weight"));
    }
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when NormConfig.use_bias is true");
        }
        y = ggml_add(ctx.ggml, y, feature_vector(ctx, *weights.bias, c.hidden_size, "bias"));
    }
    return detail::wrap_f32(y, input.shape);
}

LogicalTensor build_layer_norm(const ModuleBuildContext& ctx, const NormConfig& config, const LogicalTensor& input,
                               const NormWeights& weights) {
    return NormModule(config).build(ctx, input, weights, ggml_norm);
}

}  // namespace engine::modules
