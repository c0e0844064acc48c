// The projection and the normalisation modules.
#include "engine/modules/linear.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/module_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/layer_norm.h"

namespace engine::modules {
namespace {

// An F32 per-feature tensor of shape [hidden], checked under `name`.
ggml_tensor* feature_vector(const ModuleBuildContext& ctx, const LogicalTensor& t, int64_t hidden, const char* name) {
    t.expect_shape(TensorShape{hidden}, name);
    const LogicalTensor dense = materialize_logical_tensor(ctx, t);
    // An F32 tensor passes through with no further node; another type, such as F16, costs one cast
    // node in the graph.
    if (dense.type == GGML_TYPE_F32) {
        return dense.tensor;
    }
    return ggml_cast(ctx.ggml, dense.tensor, GGML_TYPE_F32);
}

// The fused layer norm reads rows of contiguous floats from a matrix: the input viewed as [rows, hidden].
ggml_tensor* rows_of(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t hidden) {
    // A null result is not an error: it tells NormModule::build to use ggml's separate operators
    // instead.
    if (!ggml_is_contiguous(x.tensor) || x.tensor->type != GGML_TYPE_F32) {
        return nullptr;
    }
    // The division leaves no remainder because the caller has checked that the innermost size is
    // hidden: [2, 5, 8] holds 80 values and becomes 10 rows of 8.
    return ggml_reshape_2d(ctx.ggml, x.tensor, hidden, ggml_nelements(x.tensor) / hidden);
}

}  // namespace

// Recognises the packing from types and sizes alone, as no flag is stored with the weight. The
// logical shape stays [out, in] while the ggml sizes count tile bytes and tiles, so both
// descriptions are tested against each other.
bool is_int8_packed_matrix(const LogicalTensor& weight) {
    const ggml_tensor* t = weight.tensor;
    if (t == nullptr || weight.type != GGML_TYPE_I8 || t->type != GGML_TYPE_I8 || weight.shape.rank != 2) {
        return false;
    }
    const int64_t in = weight.shape.dims[1];
    // The input width must fill whole Q8_0 blocks of 32 values: 64 can be packed this way, 48
    // cannot.
    return in % ggml_blck_size(GGML_TYPE_Q8_0) == 0 && ggml_is_matrix(t) &&
           t->ne[0] == static_cast<int64_t>(ggml_ext::int8_packed_tile_bytes(in)) &&
           t->ne[1] == ggml_ext::int8_packed_tiles(weight.shape.dims[0]);
}

bool is_f32_packed_matrix(const LogicalTensor& weight) {
    const ggml_tensor* t = weight.tensor;
    if (t == nullptr || weight.type != GGML_TYPE_F32 || t->type != GGML_TYPE_F32 || weight.shape.rank != 2) {
        return false;
    }
    // A dense [out, in] matrix has ne [in, out]: never 16 in.
    return ggml_is_matrix(t) && t->ne[0] == ggml_ext::kF32PanelRows * weight.shape.dims[1] &&
           t->ne[1] == ggml_ext::f32_packed_panels(weight.shape.dims[0]);
}

LogicalTensor matrix_rows(const ModuleBuildContext& ctx, const LogicalTensor& weight, int64_t first, int64_t count) {
    detail::require_context(ctx);
    weight.expect_rank_between(2, 2, "weight");
    const int64_t out = weight.shape.dims[0];
    // Comparing first with out - count avoids the sum first + count, which could overflow. With 40
    // rows and a count of 16, first may go up to 24; a count above 40 makes the right side
    // negative, so it is refused for each non-negative first.
    if (first < 0 || count <= 0 || first > out - count) {
        throw std::runtime_error("matrix rows out of range");
    }
    ggml_tensor* t = weight.tensor;
    const TensorShape shape{count, weight.shape.dims[1]};
    const bool int8 = is_int8_packed_matrix(weight);
    // An unpacked weight has one ggml row per logical row, so the cut may fall at any row.
    if (!int8 && !is_f32_packed_matrix(weight)) {
        return wrap_logical_tensor(
            ggml_view_2d(ctx.ggml, t, t->ne[0], count, t->nb[1], static_cast<size_t>(first) * t->nb[1]), shape,
            weight.type);
    }
    const int64_t group = int8 ? ggml_ext::kInt8TileRows : ggml_ext::kF32PanelRows;
    // A short last group is accepted only where it ends the matrix. With 40 rows in groups of 16,
    // rows 16 to 31 and rows 32 to 39 can be cut, but 8 rows from 16 cannot, as they stop inside a
    // group.
    if (first % group != 0 || (count % group != 0 && first + count != out)) {
        throw std::runtime_error(int8 ? "int8-packed matrix rows must start and end at a tile"
                                      : "f32-packed matrix rows must start and end at a panel");
    }
    const int64_t groups = int8 ? ggml_ext::int8_packed_tiles(count) : ggml_ext::f32_packed_panels(count);
    // One step of nb[1] covers a whole group here, so the offset counts groups: first 32 starts at
    // group 2. The check above makes this division exact.
    ggml_tensor* view =
        ggml_view_2d(ctx.ggml, t, t->ne[0], groups, t->nb[1], static_cast<size_t>(first / group) * t->nb[1]);
    // The logical shape counts rows while the view's ne counts groups. The result passes the same
    // packed test as the full matrix, so LinearModule::build picks the same product for it.
    return LogicalTensor{view, shape, weight.type};
}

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
    // Holds for packed weights too, since their logical shape is still [out, in].
    weights.weight.expect_shape(TensorShape{c.out_features, c.in_features}, "weight");
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when LinearConfig.use_bias is true");
        }
        weights.bias->expect_shape(TensorShape{c.out_features}, "bias");
    }
    // All outer axes flattened into rows, so one product serves every rank.
    const int64_t rows = input.shape.rank == 1 ? 1 : input.shape.leading_count();
    const TensorShape flat_shape{rows, c.in_features};
    ggml_tensor* y = nullptr;  // ne (out, rows)
    if (is_int8_packed_matrix(weights.weight)) {
        // There is no fallback to ggml_mul_mat, because the packed bytes are not laid out as a
        // plain matrix. The failure comes while the graph is built, not when it runs.
        if (!ggml_ext::int8_mul_mat_supported()) {
            throw std::runtime_error("int8-packed weight needs the int8 product on this CPU");
        }
        // Densifying comes before the reshape, which needs contiguous data.
        const LogicalTensor flat = reshape_logical_tensor(ctx, detail::dense_f32(ctx, input), flat_shape);
        ggml_tensor* bias = c.use_bias ? detail::dense_f32(ctx, *weights.bias).tensor : nullptr;
        // Bias and relu travel inside this one node, so no add or relu node follows.
        y = ggml_ext::ggml_int8_mul_mat(ctx.ggml, weights.weight.tensor, c.out_features, flat.tensor, bias, c.relu);
    } else if (is_f32_packed_matrix(weights.weight)) {
        const LogicalTensor flat = reshape_logical_tensor(ctx, detail::dense_f32(ctx, input), flat_shape);
        ggml_tensor* bias = c.use_bias ? detail::dense_f32(ctx, *weights.bias).tensor : nullptr;
        y = ggml_ext::ggml_f32_mul_mat(ctx.ggml, weights.weight.tensor, c.out_features, flat.tensor, bias);
        // The packed F32 product takes the bias but not the relu, which needs its own node and
        // must come after the bias.
        if (c.relu) {
            y = ggml_relu(ctx.ggml, y);
        }
    } else {
        const LogicalTensor flat = reshape_logical_tensor(ctx, materialize_logical_tensor(ctx, input), flat_shape);
        y = ggml_mul_mat(ctx.ggml, weights.weight.tensor, flat.tensor);
        // This is the one branch that reads precision; both packed products run without it.
        if (c.precision != 0) {
            ggml_mul_mat_set_prec(y, static_cast<ggml_prec>(c.precision));
        }
        if (c.use_bias) {
            // The bias has ggml size (out), so ggml_add broadcasts it over the rows of y.
            y = ggml_add(ctx.ggml, y, materialize_logical_tensor(ctx, *weights.bias).tensor);
        }
        if (c.relu) {
            y = ggml_relu(ctx.ggml, y);
        }
    }
    const LogicalTensor projected = detail::wrap_f32(y, TensorShape{rows, c.out_features});
    // Undoes the flattening: 10 rows go back to [2, 5, out].
    return reshape_logical_tensor(ctx, projected, input.shape.with_last_dim(c.out_features));
}

NormConfig::NormConfig(int64_t hidden, float eps_, bool weight, bool bias, bool dense)
    : hidden_size(hidden), eps(eps_), use_weight(weight), use_bias(bias), input_is_dense(dense) {
    if (hidden_size <= 0) {
        throw std::runtime_error("NormConfig.hidden_size must be positive");
    }
    // Written as a negated comparison so that NaN fails too; eps <= 0 would be false for NaN and
    // let it through.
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
    // With input_is_dense the caller vouches for the layout and no copy can be added here.
    const LogicalTensor x = c.input_is_dense ? input : materialize_logical_tensor(ctx, input);
    ggml_tensor* w = nullptr;
    if (c.use_weight) {
        if (!weights.weight) {
            throw std::runtime_error("weight is required when NormConfig.use_weight is true");
        }
        w = feature_vector(ctx, *weights.weight, c.hidden_size, "weight");
    }
    ggml_tensor* b = nullptr;
    if (c.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when NormConfig.use_bias is true");
        }
        b = feature_vector(ctx, *weights.bias, c.hidden_size, "bias");
    }
    ggml_tensor* x_rows = nullptr;
    // The operation is told apart by its function address, so ggml_rms_norm, or a wrapper around
    // ggml_norm, takes the separate operators below. So does a norm lacking its weight or bias.
    if (operation == ggml_norm && w != nullptr && b != nullptr && ctx.backend == runtime::BackendKind::cpu &&
        ggml_ext::added_op_enabled(ggml_ext::AddedOp::layer_norm)) {
        x_rows = rows_of(ctx, x, c.hidden_size);
    }
    if (x_rows != nullptr) {
        ggml_tensor* y = ggml_ext::ggml_layer_norm(ctx.ggml, x_rows, w, b, c.eps);
        return reshape_logical_tensor(ctx, detail::wrap_f32(y, TensorShape{x_rows->ne[1], c.hidden_size}), input.shape);
    }
    // The general path: normalise, scale, then shift. The order matters, since a bias added before
    // the multiplication would be scaled as well.
    ggml_tensor* y = operation(ctx.ggml, x.tensor, c.eps);
    if (w != nullptr) {
        y = ggml_mul(ctx.ggml, y, w);
    }
    if (b != nullptr) {
        y = ggml_add(ctx.ggml, y, b);
    }
    return detail::wrap_f32(y, input.shape);
}

LogicalTensor build_layer_norm(const ModuleBuildContext& ctx, const NormConfig& config, const LogicalTensor& input,
                               const NormWeights& weights) {
    // Passing ggml_norm itself is what makes the call eligible for the fused node.
    return NormModule(config).build(ctx, input, weights, ggml_norm);
}

}  // namespace engine::modules
