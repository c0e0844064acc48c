// LAYER_NORM: layer normalization with its weight and bias in one node.
//
//   out[t] = (x[t] - mean(x[t])) / sqrt(var(x[t]) + eps) * w + b, over the innermost axis
//
// ggml builds the same from a norm, a multiply and an add: three passes over the rows and two graph
// nodes more. Shapes are ggml ne (innermost first); preconditions are ggml assertions. The CPU
// computation splits the rows over the backend's threads.
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// x: F32 ne [c, n] with contiguous rows; w, b: F32 of c elements, contiguous. Result F32 ne [c, n].
ggml_tensor* ggml_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void layer_norm_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
