// Graph modules that change a tensor's logical layout, and the batched matrix product.
//
// Shapes are logical (outermost first, see tensor_shape.h). Slices, transpositions, permutations and
// reshapes are views: no data moves, and the result of a slice or transposition is usually not
// contiguous (consumers that need packed data densify it). Every build checks its context and inputs
// and throws std::runtime_error before it adds any node. Builders keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

// Reshape to a fixed target shape; the input must be contiguous and have as many elements.
class ReshapeModule {
public:
    explicit ReshapeModule(TensorShape target) : target_(target) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    TensorShape target_;
};

struct SliceConfig {
    int32_t axis = 0;    // logical axis
    int64_t start = 0;   // first index kept
    int64_t length = 1;  // indices kept
};

// A view of `length` entries of one axis from `start`; the input's type.
class SliceModule {
public:
    explicit SliceModule(SliceConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    SliceConfig config_;
};

struct TransposeConfig {
    std::array<int32_t, 4> axes{0, 1, 2, 3};  // result axis i is input axis axes[i]; the first `rank` used
    int64_t rank = 0;
};

// A permuted view: input element (x0, x1, ...) is result element whose position i holds x[axes[i]].
class TransposeModule {
public:
    explicit TransposeModule(TransposeConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    TransposeConfig config_;
};

struct ConcatConfig {
    int32_t axis = 0;  // logical axis
};

// lhs then rhs along one axis; both must share one element type (ggml's concatenation requires it).
class ConcatModule {
public:
    explicit ConcatModule(ConcatConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) const;

private:
    ConcatConfig config_;
};

// Tiles the input to a target of the same rank whose sizes are whole multiples of the input's.
class RepeatModule {
public:
    explicit RepeatModule(TensorShape target) : target_(target) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    TensorShape target_;
};

struct ReflectPad1dConfig {
    // Throws "ReflectPad1d padding must be non-negative".
    ReflectPad1dConfig(int64_t left, int64_t right);
    int64_t left;   // frames added before the first
    int64_t right;  // frames added after the last
};

// Mirrors the innermost (frame) axis about its first and last frame without repeating them:
// [a, b, c] padded by 2 and 2 is [c, b, a, b, c, b, a]. The input must be dense F32. Result F32.
class ReflectPad1dModule {
public:
    explicit ReflectPad1dModule(ReflectPad1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const;

private:
    ReflectPad1dConfig config_;
};

// [..., M, K] x [..., K, N] -> [..., M, N] (rank 2 to 4, equal batch sizes), F32. On the CPU an F32 rhs
// whose K entries are adjacent in memory is read in place; otherwise its transposition is packed first.
class MatMulModule {
public:
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) const;
};

// A view of x with result axis i being input axis axes[i] (one entry per logical axis of x);
// throws "Permute axis out of range". The element type is x's.
LogicalTensor permute_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                     const std::vector<int32_t>& axes);

}  // namespace engine::modules
