// The affine projection over the innermost axis, and the normalisation over the innermost axis with
// optional per-feature weight and bias (layer norm).
//
// Shapes are logical (outermost first). Weights are used in their stored element type: the projection
// hands them to ggml's mixed-type matrix product. Configurations check their values at construction;
// builds check the context and shapes and throw std::runtime_error. Builders keep no state.
#pragma once

#include <cstdint>
#include <optional>

#include <ggml.h>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct LinearConfig {
    // Throws "LinearConfig features must be positive".
    LinearConfig(int64_t in_features, int64_t out_features, bool use_bias = true, int32_t precision = 0);
    int64_t in_features;
    int64_t out_features;
    bool use_bias;
    int32_t precision;  // 0: ggml's default; otherwise given to ggml_mul_mat_set_prec (GGML_PREC_F32 is 10)
};

struct LinearWeights {
    LogicalTensor weight;               // [out_features, in_features], any type ggml_mul_mat takes
    std::optional<LogicalTensor> bias;  // [out_features]
};

// y = x W^T + b over the innermost axis of a rank 1 to 4 input: [..., in] -> [..., out], F32.
// Without use_bias a supplied bias is ignored; with it a missing bias fails.
class LinearModule {
public:
    explicit LinearModule(LinearConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LinearWeights& weights) const;

private:
    LinearConfig config_;
};

struct NormConfig {
    // Throws "NormConfig.hidden_size must be positive", then "NormConfig.eps must be positive" (also for NaN).
    NormConfig(int64_t hidden_size, float eps, bool use_weight = true, bool use_bias = true,
               bool input_is_dense = false);
    int64_t hidden_size;
    float eps;
    bool use_weight;
    bool use_bias;
    bool input_is_dense;  // normalise the input as given, without densifying it
};

struct NormWeights {
    std::optional<LogicalTensor> weight;  // [hidden_size], cast to F32 when stored otherwise
    std::optional<LogicalTensor> bias;    // [hidden_size]
};

// The normalisation operation: a ggml function of (context, tensor, eps), such as ggml_norm or ggml_rms_norm.
using NormOperation = ggml_tensor* (*)(ggml_context*, ggml_tensor*, float);

// Normalises each innermost row with `operation`, then multiplies by the weight and adds the bias.
// The weight and bias are checked after the normalisation node exists.
class NormModule {
public:
    explicit NormModule(NormConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights,
                        NormOperation operation) const;

private:
    NormConfig config_;
};

// Layer norm: (x - mean) / sqrt(variance + eps) per innermost row, then weight and bias.
LogicalTensor build_layer_norm(const ModuleBuildContext& ctx, const NormConfig& config, const LogicalTensor& input,
                               const NormWeights& weights);

}  // namespace engine::modules
