// Activations and two-operand elementwise modules: one pattern each, one ggml node per call.
#include "engine/modules/elementwise_modules.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/modules/module_support.h"

namespace engine::modules {
namespace {

using UnaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

LogicalTensor build_unary(const ModuleBuildContext& ctx, const LogicalTensor& input, UnaryOp op) {
    detail::require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    const LogicalTensor dense = materialize_logical_tensor(ctx, input);
    return detail::wrap_f32(op(ctx.ggml, dense.tensor), input.shape);
}

// ELU over a dense F32 tensor, the elements split evenly over the workers. ggml's own ELU calls
// expm1f on every element one at a time, which made it a third of the Mimi decoder's time; expf(v) - 1
// on the negative values only runs several times faster (within a few units in the last place of expm1f
// for the values where they differ; it is what the decoder computed on the host before).
void elu_compute(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
    const int64_t count = ggml_nelements(dst);
    const int64_t per_task = (count + nth - 1) / nth;
    const int64_t first = std::min(count, per_task * ith);
    const int64_t end = std::min(count, first + per_task);
    const float* in = static_cast<const float*>(a->data);
    float* out = static_cast<float*>(dst->data);
    for (int64_t i = first; i < end; ++i) {
        const float v = in[i];
        out[i] = v < 0.0f ? std::exp(v) - 1.0f : v;
    }
}

ggml_tensor* fast_elu(ggml_context* ctx, ggml_tensor* a) {
    return ggml_map_custom1(ctx, a, elu_compute, GGML_N_TASKS_MAX, nullptr);
}

using BinaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);

LogicalTensor build_binary(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs,
                           const char* rhs_name, BinaryOp op) {
    detail::require_context(ctx);
    rhs.expect_shape(lhs.shape, rhs_name);
    ggml_tensor* result = op(ctx.ggml, detail::packed_operand(ctx, lhs), detail::packed_operand(ctx, rhs));
    return detail::wrap_f32(result, lhs.shape);
}

}  // namespace

LogicalTensor ReLUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_relu);
}

LogicalTensor SigmoidModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_sigmoid);
}

LogicalTensor TanhModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_tanh);
}

LogicalTensor SqrtModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_sqrt);
}

LogicalTensor SiLUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_silu);
}

LogicalTensor ELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    // The custom node runs on the CPU backend only and reads F32.
    const bool fast =
        ctx.backend == runtime::BackendKind::cpu && input.is_valid() && input.tensor->type == GGML_TYPE_F32;
    return build_unary(ctx, input, fast ? fast_elu : ggml_elu);
}

LogicalTensor GELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    switch (config_.approximation) {
        case 0:
            return build_unary(ctx, input, ggml_gelu_erf);
        case 1:
            return build_unary(ctx, input, ggml_gelu);
        case 2:
            return build_unary(ctx, input, ggml_gelu_quick);
        default:
            throw std::runtime_error("Unsupported GELU approximation mode");
    }
}

LogicalTensor AddModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                               const LogicalTensor& rhs) const {
    return build_binary(ctx, lhs, rhs, "Add rhs", ggml_add);
}

LogicalTensor MulModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                               const LogicalTensor& rhs) const {
    return build_binary(ctx, lhs, rhs, "Mul rhs", ggml_mul);
}

LogicalTensor ResidualAddModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                       const LogicalTensor& residual) const {
    return build_binary(ctx, input, residual, "ResidualAdd residual", ggml_add);
}

}  // namespace engine::modules
