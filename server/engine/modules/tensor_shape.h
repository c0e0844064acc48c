// Logical tensor shapes and the handles that pair them with ggml tensors.
//
// Model code thinks of shapes outermost-first ([batch, channels, frames]); ggml stores sizes
// innermost-first (ne[0] is the fastest axis). Every graph builder carries a `TensorShape` in
// logical order next to the ggml tensor and checks it while the graph is being built, so a wrong
// weight or input fails with a readable message before anything is computed. This header is the
// only place that converts between the two orders.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/runtime/task_vocabulary.h"

struct ggml_context;
struct ggml_tensor;

namespace engine::modules {

// A logical shape of rank 1 to 4, outermost axis first. Positions at and beyond `rank` hold 1.
// Rank 0 exists only as the empty state of an invalid LogicalTensor.
struct TensorShape {
    std::array<int64_t, 4> dims{1, 1, 1, 1};
    int64_t rank = 0;

    TensorShape() = default;
    // Throws "Tensor rank must be between 1 and 4", "Tensor dimensions must be positive" or
    // "Tensor element count overflows 64 bits".
    TensorShape(std::initializer_list<int64_t> sizes);
    explicit TensorShape(const std::vector<int64_t>& sizes);

    // ggml sizes ne[0..3]: the logical sizes reversed, padded with 1.
    std::array<int64_t, 4> to_ggml_ne() const;
    // Logical size at `index`; throws "TensorShape index out of range" when index >= rank.
    int64_t at(uint64_t index) const;
    // Innermost size; throws "TensorShape index out of range" on rank 0.
    int64_t last_dim() const;
    // Product of all sizes but the last (1 below rank 2).
    int64_t leading_count() const;
    // Product of all sizes (1 for rank 0).
    int64_t element_count() const;
    // Copy with the innermost size replaced, validated like the constructor.
    TensorShape with_last_dim(int64_t size) const;
    // "[1, 80, 3000]"; rank 0 gives "[]".
    std::string to_string() const;

    friend bool operator==(const TensorShape&, const TensorShape&) = default;
};

// A graph tensor handle: the ggml tensor (not owned; it dies with its ggml context), its logical
// shape and the element type its maker recorded (ggml numbering; not read back from the tensor).
struct LogicalTensor {
    ggml_tensor* tensor = nullptr;
    TensorShape shape;
    int32_t type = 0;  // GGML_TYPE_F32

    bool is_valid() const { return tensor != nullptr && shape.rank != 0; }
    // Contiguous and not an offset view: usable where packed memory is required without a copy.
    bool is_dense() const;

    // A null name reads "tensor" in the messages.
    void expect_shape(const TensorShape& expected, const char* name) const;
    void expect_last_dim(int64_t expected, const char* name) const;
    void expect_rank_between(uint64_t min_rank, uint64_t max_rank, const char* name) const;
};

// What every graph builder receives. Owns nothing: the caller creates and frees `ggml`.
struct ModuleBuildContext {
    ggml_context* ggml = nullptr;
    const char* label = "";
    runtime::BackendKind backend = runtime::BackendKind::cpu;
};

// A new tensor of `type` with `shape` in the context.
LogicalTensor new_logical_tensor(const ModuleBuildContext& ctx, int32_t type, const TensorShape& shape);
// Pairs an existing tensor with its logical shape; the first `rank` ggml sizes must match.
LogicalTensor wrap_logical_tensor(ggml_tensor* tensor, const TensorShape& shape, int32_t type);
// ggml axis of logical axis `axis` for a tensor of `rank`.
int32_t logical_to_ggml_axis(int64_t rank, int32_t axis);
// One reshape node (no copy); the input must be dense in the ggml sense.
LogicalTensor reshape_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const TensorShape& shape);
// The input itself when dense, else one ggml_cont node with the same shape and type.
LogicalTensor materialize_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& input);

}  // namespace engine::modules
