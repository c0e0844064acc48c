// Activations and the two-operand elementwise modules.
//
// Unary modules take a tensor of rank 1 to 4, densify it and apply one ggml operation; two-operand
// modules require both operands to have exactly the same logical shape (no broadcasting). Results are
// recorded as F32 with the (first) input's logical shape. Every build checks before it adds a node and
// throws std::runtime_error; builders keep no state.
#pragma once

#include <cstdint>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct ReLUModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};
struct SigmoidModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};
struct TanhModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};
struct SqrtModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};
struct SiLUModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};
struct ELUModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;
};

struct GELUConfig {
    // erf 0 (exact), tanh 1 (tanh approximation), quick 2 (sigmoid approximation).
    int32_t approximation = 0;
};

// The exact form is one vectorized node on the CPU (ggml-ext/gelu.h), ggml's GELU_ERF elsewhere. Throws
// "Unsupported GELU approximation mode" for any other mode, before the context is checked.
class GELUModule {
public:
    explicit GELUModule(GELUConfig config = {}) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    GELUConfig config_;
};

// lhs + rhs; rhs is checked under the name "Add rhs".
struct AddModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) const;
};
// lhs * rhs elementwise; "Mul rhs".
struct MulModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) const;
};
// input + residual; "ResidualAdd residual".
struct ResidualAddModule {
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& residual) const;
};

}  // namespace engine::modules
