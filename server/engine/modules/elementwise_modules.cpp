// Activations and two-operand elementwise modules: one pattern each, one ggml node per call.
#include "engine/modules/elementwise_modules.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/modules/module_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/elu.h"
#include "ggml-ext/gelu.h"

namespace engine::modules {
namespace {

using UnaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

// The single path for every one-operand activation here: the caller passes the ggml builder as op,
// and the result keeps the input's logical shape because these functions change values, not
// extents.
LogicalTensor build_unary(const ModuleBuildContext& ctx, const LogicalTensor& input, UnaryOp op) {
    detail::require_context(ctx);
    // ggml tensors have at most four dimensions, hence the upper bound; the check comes before any
    // node is added.
    input.expect_rank_between(1, 4, "input");
    // ggml's unary kernels walk whole rows, so a permuted or strided view has to be laid out
    // densely before op reads it.
    const LogicalTensor dense = materialize_logical_tensor(ctx, input);
    return detail::wrap_f32(op(ctx.ggml, dense.tensor), input.shape);
}

using BinaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);

// Both operands must have the same logical shape. ggml_add and ggml_mul would repeat a smaller
// second operand, so without the shape check a [1, 8] rhs would silently broadcast over a [4, 8]
// lhs. rhs_name labels the operand in that check.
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

// Entries must be non-negative, since a negative one becomes NaN and nothing here clamps it.
LogicalTensor SqrtModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_sqrt);
}

// Computes x * sigmoid(x).
LogicalTensor SiLUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return build_unary(ctx, input, ggml_silu);
}

LogicalTensor ELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    // The vectorized node runs on the CPU backend only and reads F32; ggml's own ELU takes one libm call
    // per element.
    const bool fast = ctx.backend == runtime::BackendKind::cpu && input.is_valid() &&
                      input.tensor->type == GGML_TYPE_F32 && ggml_ext::added_op_enabled(ggml_ext::AddedOp::elu_fast);
    // The choice is made before build_unary checks anything, which is why is_valid() has to
    // precede the read of tensor->type; an invalid input takes the ggml_elu branch and meets the
    // checks there.
    return build_unary(ctx, input, fast ? ggml_ext::ggml_elu_fast : ggml_elu);
}

LogicalTensor GELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    // The modes give different numbers, so the mode must match the one the weights were trained
    // with: at x = 1, mode 0 gives about 0.8413 and mode 2 about 0.8458. Any other value throws
    // before a node is added.
    switch (config_.approximation) {
        case 0: {
            // The vectorized node runs on the CPU backend only and reads F32; ggml's own takes one erff
            // call per element.
            const bool fast = ctx.backend == runtime::BackendKind::cpu && input.is_valid() &&
                              input.tensor->type == GGML_TYPE_F32 &&
                              ggml_ext::added_op_enabled(ggml_ext::AddedOp::gelu_erf_fast);
            return build_unary(ctx, input, fast ? ggml_ext::ggml_gelu_erf_fast : ggml_gelu_erf);
        }
        // The tanh approximation, about 0.8412 at x = 1.
        case 1:
            return build_unary(ctx, input, ggml_gelu);
        // The sigmoid approximation, x * sigmoid(1.702 x).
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

// Same node as AddModule; only the operand label in the shape check differs, and the result takes
// its shape from input.
LogicalTensor ResidualAddModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                       const LogicalTensor& residual) const {
    return build_binary(ctx, input, residual, "ResidualAdd residual", ggml_add);
}

}  // namespace engine::modules
