// The affine projection over the innermost axis, and the normalisation over the innermost axis with
// optional per-feature weight and bias (layer norm).
//
// Shapes are logical (outermost first). Weights are used in their stored element type: the projection
// hands them to ggml's mixed-type matrix product, or, for a weight repacked at load for the int8 product
// or the packed F32 product (core::add_matrix_weight), to that product. On the CPU the layer norm is one fused node
// (ggml-ext/layer_norm.h). Configurations check their values at construction; builds check the context
// and shapes and throw std::runtime_error. Builders keep no state.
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
    bool relu = false;  // max(y, 0) after the bias (the int8 product applies it as it stores)
};

struct LinearWeights {
    // [out_features, in_features], any type ggml_mul_mat takes, or an int8-packed matrix
    LogicalTensor weight;
    std::optional<LogicalTensor> bias;  // [out_features]
};

// True for a matrix repacked for the int8 product: recorded as I8 [out, in] over an I8 tensor of
// ggml ne [int8_packed_tile_bytes(in), int8_packed_tiles(out)].
bool is_int8_packed_matrix(const LogicalTensor& weight);

// True for a matrix repacked for the packed F32 product: recorded as F32 [out, in] over an F32 tensor of
// ggml ne [16 in, f32_packed_panels(out)].
bool is_f32_packed_matrix(const LogicalTensor& weight);

// Rows [first, first + count) of a matrix weight [out, in] as a view (no copy), packed or not. A packed
// matrix is cut at whole tiles or panels of 16 rows only. Throws "matrix rows out of range",
// "int8-packed matrix rows must start and end at a tile" and "f32-packed matrix rows must start and end
// at a panel".
LogicalTensor matrix_rows(const ModuleBuildContext& ctx, const LogicalTensor& weight, int64_t first, int64_t count);

// y = x W^T + b over the innermost axis of a rank 1 to 4 input: [..., in] -> [..., out], F32.
// Without use_bias a supplied bias is ignored; with it a missing bias fails. An int8-packed weight needs
// the int8 product at the current level cap ("int8-packed weight needs the int8 product on this CPU"),
// and ignores `precision` (it accumulates in int32 and float).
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
// Layer norm (ggml_norm) with both weight and bias on the CPU is one fused node.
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
