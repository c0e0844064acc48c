// Small checks and node helpers shared by the graph modules of this folder (not a public interface).
#pragma once

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "engine/modules/tensor_shape.h"

namespace engine::modules::detail {

inline void require_context(const ModuleBuildContext& ctx) {
    if (ctx.ggml == nullptr) {
        throw std::runtime_error("ModuleBuildContext.ggml is null");
    }
}

inline ggml_type ggml_type_of(const LogicalTensor& t) {
    return static_cast<ggml_type>(t.type);
}

inline void require_positive(int64_t value, const char* field) {
    if (value <= 0) {
        throw std::runtime_error(std::string(field) + " must be positive");
    }
}

// Wraps a new node recorded as F32.
inline LogicalTensor wrap_f32(ggml_tensor* tensor, const TensorShape& shape) {
    return wrap_logical_tensor(tensor, shape, GGML_TYPE_F32);
}

// The operand itself when it is dense and not transposed, else a packed copy.
inline ggml_tensor* packed_operand(const ModuleBuildContext& ctx, const LogicalTensor& t) {
    if (t.is_dense() && !ggml_is_transposed(t.tensor)) {
        return t.tensor;
    }
    return ggml_cont(ctx.ggml, t.tensor);
}

// Dense and F32: one copy node for a strided view, one cast node for another element type.
inline LogicalTensor dense_f32(const ModuleBuildContext& ctx, const LogicalTensor& t) {
    LogicalTensor dense = materialize_logical_tensor(ctx, t);
    if (dense.type == GGML_TYPE_F32) {
        return dense;
    }
    return wrap_f32(ggml_cast(ctx.ggml, dense.tensor, GGML_TYPE_F32), dense.shape);
}

}  // namespace engine::modules::detail
