// Layout modules and the matrix product: shape checks, then views wherever ggml allows.
#include "engine/modules/layout_modules.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/modules/module_support.h"

namespace engine::modules {
namespace {

using detail::require_context;

// ggml_permute argument for a logical permutation: source ggml axis rank-1-axes[i] goes to rank-1-i.
LogicalTensor permute_view(const ModuleBuildContext& ctx, const LogicalTensor& input, const int32_t* axes) {
    // The two loops' worth of work is one pass: positions says where each ggml source axis lands,
    // sizes collects the logical result shape. For rank 3 and axes {0, 2, 1}, positions becomes
    // {1, 0, 2, 3} and a shape [A, B, C] turns into [A, C, B]. Entries at and above the rank keep
    // their identity value, since ggml_permute takes four axes whatever the rank.
    const int64_t rank = input.shape.rank;
    int positions[4] = {0, 1, 2, 3};
    std::vector<int64_t> sizes(static_cast<size_t>(rank));
    for (int64_t i = 0; i < rank; ++i) {
        // Indexes both arrays without a check, so the callers must have established that axes
        // holds a permutation of 0 to rank-1.
        positions[rank - 1 - axes[i]] = static_cast<int>(rank - 1 - i);
        sizes[i] = input.shape.dims[axes[i]];
    }
    ggml_tensor* view = ggml_permute(ctx.ggml, input.tensor, positions[0], positions[1], positions[2], positions[3]);
    return wrap_logical_tensor(view, TensorShape(sizes), input.type);
}

}  // namespace

LogicalTensor ReshapeModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    return reshape_logical_tensor(ctx, input, target_);
}

// Checks run before the shape is indexed or a node is added: rank first, then axis, then the range
// along that axis.
LogicalTensor SliceModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    const int64_t rank = input.shape.rank;
    if (config_.axis < 0 || config_.axis >= rank) {
        throw std::runtime_error("Slice axis is out of bounds");
    }
    if (config_.length < 1) {
        throw std::runtime_error("Slice length must be positive");
    }
    // The range may end exactly at the axis size: on an axis of 10, start 4 with length 6 passes
    // and length 7 throws.
    if (config_.start < 0 || config_.start + config_.length > input.shape.dims[config_.axis]) {
        throw std::runtime_error("Slice range is out of bounds");
    }
    TensorShape shape = input.shape;
    shape.dims[config_.axis] = config_.length;
    const auto ne = shape.to_ggml_ne();
    const size_t* nb = input.tensor->nb;
    // The stride of the sliced axis turns the start index into bytes. For a dense F32 [5, 8] input
    // and start 2, axis 0 is ggml axis 1 with stride 32, giving offset 64; axis 1 is ggml axis 0
    // with stride 4, giving offset 8.
    const size_t offset = static_cast<size_t>(config_.start) * nb[logical_to_ggml_axis(rank, config_.axis)];
    ggml_tensor* view = nullptr;
    // Each view passes on the input's own outer strides, so rows stay as far apart as they were. A
    // slice of the innermost axis therefore leaves gaps between its rows.
    switch (rank) {
        case 1:
            view = ggml_view_1d(ctx.ggml, input.tensor, ne[0], offset);
            break;
        case 2:
            view = ggml_view_2d(ctx.ggml, input.tensor, ne[0], ne[1], nb[1], offset);
            break;
        case 3:
            view = ggml_view_3d(ctx.ggml, input.tensor, ne[0], ne[1], ne[2], nb[1], nb[2], offset);
            break;
        default:
            view = ggml_view_4d(ctx.ggml, input.tensor, ne[0], ne[1], ne[2], ne[3], nb[1], nb[2], nb[3], offset);
            break;
    }
    return wrap_logical_tensor(view, shape, input.type);
}

LogicalTensor TransposeModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    const int64_t rank = input.shape.rank;
    // The axes array has four entries at any rank; the configured rank tells how many were meant,
    // and it has to agree with the input before they are read.
    if (config_.rank != rank) {
        throw std::runtime_error("Transpose config rank does not match input rank");
    }
    // As many in-range entries as there are axes, none of them repeated, can only be a
    // permutation. For rank 3, {0, 0, 1} fails at its second 0.
    bool used[4] = {false, false, false, false};
    for (int64_t i = 0; i < rank; ++i) {
        const int32_t axis = config_.axes[i];
        if (axis < 0 || axis >= rank) {
            throw std::runtime_error("Transpose axis out of range");
        }
        if (used[axis]) {
            throw std::runtime_error("Transpose axes must form a permutation");
        }
        used[axis] = true;
    }
    return permute_view(ctx, input, config_.axes.data());
}

LogicalTensor permute_logical_tensor(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                     const std::vector<int32_t>& axes) {
    require_context(ctx);
    x.expect_rank_between(1, 4, "input");
    const int64_t rank = x.shape.rank;
    // permute_view reads exactly rank entries through a bare pointer, so a shorter vector would be
    // read past its end. A wrong count shares the message of a wrong axis.
    if (static_cast<int64_t>(axes.size()) != rank) {
        throw std::runtime_error("Permute axis out of range");
    }
    bool used[4] = {false, false, false, false};
    for (const int32_t axis : axes) {
        if (axis < 0 || axis >= rank) {
            throw std::runtime_error("Permute axis out of range");
        }
        // ggml_permute aborts the process on a repeated axis.
        if (used[axis]) {
            throw std::runtime_error("Permute axes must form a permutation");
        }
        used[axis] = true;
    }
    return permute_view(ctx, x, axes.data());
}

LogicalTensor ConcatModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                                  const LogicalTensor& rhs) const {
    require_context(ctx);
    const int64_t rank = lhs.shape.rank;
    if (config_.axis < 0 || config_.axis >= rank) {
        throw std::runtime_error("Concat axis is out of bounds");
    }
    if (rhs.shape.rank != rank) {
        throw std::runtime_error("Concat inputs must have the same rank");
    }
    // The joined axis is left out of the comparison because it is the one along which sizes may
    // differ.
    for (int64_t i = 0; i < rank; ++i) {
        if (i != config_.axis && lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("Concat non-axis dimensions must match");
        }
    }
    TensorShape shape = lhs.shape;
    // The sizes add up along the joined axis: [2, 3, 8] and [2, 5, 8] on axis 1 give [2, 8, 8].
    shape.dims[config_.axis] += rhs.shape.dims[config_.axis];
    ggml_tensor* joined = ggml_concat(ctx.ggml, lhs.tensor, rhs.tensor, logical_to_ggml_axis(rank, config_.axis));
    return wrap_logical_tensor(joined, shape, lhs.type);
}

LogicalTensor RepeatModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    require_context(ctx);
    if (target_.rank != input.shape.rank) {
        throw std::runtime_error("Repeat output rank must match input rank");
    }
    for (int64_t i = 0; i < target_.rank; ++i) {
        // An axis of 2 can be tiled to 6 as three copies, but not to 5. A target smaller than the
        // input, such as 2 for an axis of 4, leaves a remainder and is refused as well.
        if (target_.dims[i] % input.shape.dims[i] != 0) {
            throw std::runtime_error("Repeat output dimensions must be multiples of input dimensions");
        }
    }
    const auto ne = target_.to_ggml_ne();
    return wrap_logical_tensor(ggml_repeat_4d(ctx.ggml, input.tensor, ne[0], ne[1], ne[2], ne[3]), target_, input.type);
}

ReflectPad1dConfig::ReflectPad1dConfig(int64_t left_frames, int64_t right_frames)
    : left(left_frames), right(right_frames) {
    if (left < 0 || right < 0) {
        throw std::runtime_error("ReflectPad1d padding must be non-negative");
    }
}

LogicalTensor ReflectPad1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
    require_context(ctx);
    input.expect_rank_between(1, 4, "input");
    const int64_t frames = input.shape.last_dim();
    // The edge frame is not repeated, so a side has at most frames - 1 values to mirror: 3 frames
    // allow a padding of 2 but not 3, and a single frame allows none.
    if (config_.left >= frames || config_.right >= frames) {
        throw std::runtime_error("ReflectPad1d padding must be smaller than the input frame count");
    }
    // ggml pads its axis 0, which is the innermost logical axis, so the outer axes need no
    // handling here.
    ggml_tensor* padded =
        ggml_pad_reflect_1d(ctx.ggml, input.tensor, static_cast<int>(config_.left), static_cast<int>(config_.right));
    return detail::wrap_f32(padded, input.shape.with_last_dim(frames + config_.left + config_.right));
}

LogicalTensor MatMulModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                                  const LogicalTensor& rhs) const {
    require_context(ctx);
    lhs.expect_rank_between(2, 4, "lhs");
    const auto rank = static_cast<uint64_t>(lhs.shape.rank);
    rhs.expect_rank_between(rank, rank, "rhs");
    // Writing i + 2 < rank avoids a subtraction on the unsigned rank. Rank 4 compares axes 0 and
    // 1, rank 2 compares nothing. Batch sizes must be equal: a size of 1 is not broadcast.
    for (uint64_t i = 0; i + 2 < rank; ++i) {
        if (lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("MatMul batch dimensions must match");
        }
    }
    if (lhs.shape.dims[rank - 1] != rhs.shape.dims[rank - 2]) {
        throw std::runtime_error("MatMul inner dimensions must match");
    }
    // rhs [..., K, N] viewed as [..., N, K]: ggml_mul_mat wants both operands with K innermost.
    TensorShape rhs_t_shape = rhs.shape;
    // The swap mirrors the permutation (1, 0, 2, 3) in the next statement, which exchanges the two
    // innermost axes and leaves the batch axes alone. The two must change together.
    std::swap(rhs_t_shape.dims[rank - 1], rhs_t_shape.dims[rank - 2]);
    const LogicalTensor rhs_t =
        wrap_logical_tensor(ggml_permute(ctx.ggml, rhs.tensor, 1, 0, 2, 3), rhs_t_shape, rhs.type);
    // ggml's CPU product reads F32 rows at any row and batch stride, so a permuted view whose rows are
    // contiguous is used where it lies (the same arithmetic, without copying it).
    const bool rows_in_place = ctx.backend == runtime::BackendKind::cpu && rhs.type == GGML_TYPE_F32 &&
                               rhs_t.tensor->nb[0] == sizeof(float) && !ggml_is_transposed(rhs_t.tensor);
    ggml_tensor* product =
        ggml_mul_mat(ctx.ggml, rows_in_place ? rhs_t.tensor : detail::packed_operand(ctx, rhs_t), lhs.tensor);
    // ggml_mul_mat yields ne (N, M, batch), which reads as logical [..., M, N]: [2, 5, 8] times
    // [2, 8, 3] gives [2, 5, 3].
    return detail::wrap_f32(product, lhs.shape.with_last_dim(rhs.shape.dims[rank - 1]));
}

}  // namespace engine::modules
