// Logical shapes and handles: construction, checks and the few ggml nodes that only change layout.
#include "engine/modules/tensor_shape.h"

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "engine/core/checked_size.h"

namespace engine::modules {
namespace {

// Keeps logical shapes, written outermost first, in step with ggml tensors, which store sizes
// innermost first. Both shape constructors validate through assign_sizes, and the functions that
// create or wrap a tensor rebuild the given shape through it before use. New, reshaped and copied
// tensors all leave through wrap_logical_tensor, which compares the shape with the sizes ggml
// reports. The reversal of axes is confined to to_ggml_ne and logical_to_ggml_axis, so callers can
// work in logical order throughout.
const char* name_or_default(const char* name) {
    return name != nullptr ? name : "tensor";
}

void require_context(const ModuleBuildContext& ctx) {
    if (ctx.ggml == nullptr) {
        throw std::runtime_error("ModuleBuildContext.ggml is null");
    }
}

template <typename Range>
void assign_sizes(TensorShape& shape, const Range& sizes) {
    // ggml tensors have at most four axes, and an empty list is refused here as rank 0.
    if (sizes.size() < 1 || sizes.size() > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    for (const int64_t size : sizes) {
        // Zero is refused as well as negatives, so {2, 0, 3} throws and no constructed shape is
        // empty.
        if (size <= 0) {
            throw std::runtime_error("Tensor dimensions must be positive");
        }
    }
    // Sizes come from files too: a product that wraps would let every later count and byte size
    // agree with a small buffer.
    if (!core::checked_element_count(std::vector<int64_t>(sizes.begin(), sizes.end()))) {
        throw std::runtime_error("Tensor element count overflows 64 bits");
    }
    // Writing starts only after the checks have passed, so a throw leaves the shape as it was.
    size_t i = 0;
    for (const int64_t size : sizes) {
        shape.dims[i++] = size;
    }
    shape.rank = static_cast<int64_t>(sizes.size());
}

// The expect_ methods call this first, so an invalid handle is reported as such and not as a shape
// mismatch.
void require_valid(const LogicalTensor& tensor, const char* name) {
    if (!tensor.is_valid()) {
        throw std::runtime_error(std::string(name_or_default(name)) + " is invalid");
    }
}

}  // namespace

TensorShape::TensorShape(std::initializer_list<int64_t> sizes) {
    assign_sizes(*this, sizes);
}

TensorShape::TensorShape(const std::vector<int64_t>& sizes) {
    assign_sizes(*this, sizes);
}

// Reverses the axes and fills the unused ones with 1: [2, 10, 512] becomes {512, 10, 2, 1}. A rank
// 0 shape gives all ones.
std::array<int64_t, 4> TensorShape::to_ggml_ne() const {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (int64_t i = 0; i < rank; ++i) {
        ne[i] = dims[rank - 1 - i];
    }
    return ne;
}

int64_t TensorShape::at(uint64_t index) const {
    // The index is unsigned, so a negative argument converts to a huge value and fails this same
    // test. With rank 0 no index passes.
    if (index >= static_cast<uint64_t>(rank)) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[index];
}

int64_t TensorShape::last_dim() const {
    if (rank == 0) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[rank - 1];
}

// Multiplies all sizes but the last, giving the number of rows: [2, 10, 512] yields 20. Rank 1
// yields 1. For a validated shape the product cannot overflow, since it is no larger than the
// element count already checked.
int64_t TensorShape::leading_count() const {
    int64_t count = 1;
    for (int64_t i = 0; i + 1 < rank; ++i) {
        count *= dims[i];
    }
    return count;
}

// Rank 0 gives 1, the empty product, not 0.
int64_t TensorShape::element_count() const {
    int64_t count = 1;
    for (int64_t i = 0; i < rank; ++i) {
        count *= dims[i];
    }
    return count;
}

TensorShape TensorShape::with_last_dim(int64_t size) const {
    // Needed before the copy below, because back() on an empty vector is undefined.
    if (rank == 0) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    std::vector<int64_t> sizes(dims.begin(), dims.begin() + rank);
    sizes.back() = size;
    // Going through the constructor validates the new size too, so a size of 0 or a product past
    // 64 bits throws.
    return TensorShape(sizes);
}

// Gives text such as [2, 10, 512] for error messages, and [] for rank 0.
std::string TensorShape::to_string() const {
    std::string text = "[";
    for (int64_t i = 0; i < rank; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

bool LogicalTensor::is_dense() const {
    // A contiguous slice that starts partway into its parent has a nonzero view offset and so does
    // not count as dense; materialize_logical_tensor will copy it.
    return tensor != nullptr && ggml_is_contiguous(tensor) && tensor->view_offs == 0;
}

void LogicalTensor::expect_shape(const TensorShape& expected, const char* name) const {
    require_valid(*this, name);
    // Rank is compared first so that a missing or extra axis gets its own message instead of a
    // general shape mismatch.
    if (shape.rank != expected.rank) {
        throw std::runtime_error(std::string(name_or_default(name)) + " rank mismatch: expected " +
                                 expected.to_string() + ", got " + shape.to_string());
    }
    if (shape != expected) {
        throw std::runtime_error(std::string(name_or_default(name)) + " shape mismatch: expected " +
                                 expected.to_string() + ", got " + shape.to_string());
    }
}

void LogicalTensor::expect_last_dim(int64_t expected, const char* name) const {
    require_valid(*this, name);
    if (shape.last_dim() != expected) {
        throw std::runtime_error(std::string(name_or_default(name)) + " last dimension mismatch: expected " +
                                 std::to_string(expected) + ", got " + std::to_string(shape.last_dim()));
    }
}

// Both bounds are inclusive; passing the same value twice demands that exact rank.
void LogicalTensor::expect_rank_between(uint64_t min_rank, uint64_t max_rank, const char* name) const {
    require_valid(*this, name);
    const auto rank = static_cast<uint64_t>(shape.rank);
    if (rank < min_rank || rank > max_rank) {
        throw std::runtime_error(std::string(name_or_default(name)) + " rank mismatch: expected between " +
                                 std::to_string(min_rank) + " and " + std::to_string(max_rank) + ", got " +
                                 std::to_string(rank));
    }
}

LogicalTensor new_logical_tensor(const ModuleBuildContext& ctx, int32_t type, const TensorShape& shape) {
    require_context(ctx);
    // Re-validate: a default-made shape (rank 0) or one whose members were edited must not reach ggml.
    const TensorShape checked(std::vector<int64_t>(shape.dims.begin(), shape.dims.begin() + shape.rank));
    const auto ne = checked.to_ggml_ne();
    const auto ggml_type = static_cast<enum ggml_type>(type);
    ggml_tensor* tensor = nullptr;
    // The rebuilt shape has a rank from 1 to 4, so the default branch is exactly rank 4.
    switch (checked.rank) {
        case 1:
            tensor = ggml_new_tensor_1d(ctx.ggml, ggml_type, ne[0]);
            break;
        case 2:
            tensor = ggml_new_tensor_2d(ctx.ggml, ggml_type, ne[0], ne[1]);
            break;
        case 3:
            tensor = ggml_new_tensor_3d(ctx.ggml, ggml_type, ne[0], ne[1], ne[2]);
            break;
        default:
            tensor = ggml_new_tensor_4d(ctx.ggml, ggml_type, ne[0], ne[1], ne[2], ne[3]);
            break;
    }
    return wrap_logical_tensor(tensor, checked, type);
}

// Pairs a tensor with its logical shape once the sizes agree. The type is recorded as given and
// not compared with the tensor's own, so the caller must pass the right one.
LogicalTensor wrap_logical_tensor(ggml_tensor* tensor, const TensorShape& shape, int32_t type) {
    if (tensor == nullptr) {
        throw std::runtime_error("Cannot wrap null ggml tensor");
    }
    const TensorShape checked(std::vector<int64_t>(shape.dims.begin(), shape.dims.begin() + shape.rank));
    const auto ne = checked.to_ggml_ne();
    for (int64_t i = 0; i < checked.rank; ++i) {
        // Both sides are innermost first here: for [10, 512], ne[0] must be 512 and ne[1] must be
        // 10.
        if (tensor->ne[i] != ne[i]) {
            throw std::runtime_error("Wrapped ggml tensor shape does not match logical shape " + checked.to_string());
        }
    }
    return LogicalTensor{tensor, checked, type};
}

int32_t logical_to_ggml_axis(int64_t rank, int32_t axis) {
    if (axis < 0 || axis >= rank) {
        throw std::runtime_error("Logical axis out of range");
    }
    // Counts from the other end: with rank 3, logical axis 0 maps to 2, axis 1 to 1 and axis 2 to
    // 0.
    return static_cast<int32_t>(rank - axis - 1);
}

// Reinterprets the same data under another shape without copying. ggml_reshape needs contiguous
// memory, so a strided view has to pass through materialize_logical_tensor first.
LogicalTensor reshape_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const TensorShape& shape) {
    if (!input.is_valid()) {
        throw std::runtime_error("Cannot reshape an invalid tensor");
    }
    // ggml asserts on unequal counts, which would end the process, so this throws beforehand. [2,
    // 6] to [3, 4] passes with 12 on both sides; [5, 2] holds 10 and throws.
    if (input.shape.element_count() != shape.element_count()) {
        throw std::runtime_error("Reshape element count mismatch");
    }
    require_context(ctx);
    const auto ne = shape.to_ggml_ne();
    ggml_tensor* tensor = nullptr;
    switch (shape.rank) {
        case 1:
            tensor = ggml_reshape_1d(ctx.ggml, input.tensor, ne[0]);
            break;
        case 2:
            tensor = ggml_reshape_2d(ctx.ggml, input.tensor, ne[0], ne[1]);
            break;
        case 3:
            tensor = ggml_reshape_3d(ctx.ggml, input.tensor, ne[0], ne[1], ne[2]);
            break;
        case 4:
            tensor = ggml_reshape_4d(ctx.ggml, input.tensor, ne[0], ne[1], ne[2], ne[3]);
            break;
        // Reached by a rank 0 target, whose element count of 1 matches a one-element input and so
        // gets past the count check.
        default:
            throw std::runtime_error("Unsupported reshape rank");
    }
    return wrap_logical_tensor(tensor, shape, input.type);
}

LogicalTensor materialize_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    if (!input.is_valid()) {
        throw std::runtime_error("Cannot materialize an invalid tensor");
    }
    require_context(ctx);
    // A dense input comes back as the same handle with no node added, so the result may share
    // memory with the input.
    if (input.is_dense()) {
        return input;
    }
    // ggml_cont adds a node that copies the elements into packed order; the logical shape and type
    // stay the same.
    return wrap_logical_tensor(ggml_cont(ctx.ggml, input.tensor), input.shape, input.type);
}

}  // namespace engine::modules
