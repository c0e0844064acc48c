// MUL_MAT_F32_TILED: the F32 matrix product of ggml_mul_mat computed with register-blocked tiles.
//
// ggml's CPU product of two F32 matrices takes one dot product at a time (two loads per multiply-add);
// this kernel computes a 4 x 3 tile of results per pass over K (seven loads for twelve multiply-adds) on
// blocks that stay in cache, which is where the codec's convolutions spend their time. Shapes are ggml
// ne (innermost first); preconditions are ggml assertions.
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// a ne [K, M], b ne [K, N], both F32 with contiguous rows -> result ne [M, N], F32:
//   result[n][m] = sum over k of a[m][k] b[n][k]   (what ggml_mul_mat(a, b) gives for 2-D F32 operands).
// The CPU computation splits the result's blocks over the backend's threads.
ggml_tensor* ggml_mul_mat_f32_tiled(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// Turns every MUL_MAT node of `graph` whose operands and result are 2-D F32 matrices with packed rows
// into a MUL_MAT_F32_TILED node over the same operands (same result, computed by the tiled kernel), before
// the graph is allocated; CPU graphs only. Returns how many nodes it changed.
int use_tiled_f32_products(ggml_cgraph* graph);

// True for a node made by ggml_mul_mat_f32_tiled.
bool is_mul_mat_f32_tiled_node(const ggml_tensor* node);

}  // namespace engine::ggml_ext
