// F32_MUL_MAT: the product of an F32 matrix repacked at load with F32 activations, on the direct
// convolution's blocks (conv_1d_direct_kernel.h). The matrix is packed into panels of 16 output rows,
// one 16-value vector per input feature, exactly as a 1x1 convolution kernel is packed; each block of
// output columns then costs one broadcast activation per input feature and writes its 16 sums as one
// contiguous run of the result. ggml's own F32 product reads both operands as rows of the inner axis and
// sums each output apart, which on an AVX2 CPU reaches about half of what its FMA pipes allow.
//
// Shapes are ggml ne (innermost first). Preconditions are ggml assertions, as for ggml's own constructors:
// the projection module checks outside shapes with exceptions first. The nodes compute on the CPU
// backend's threads, at the level recorded when they were made (the plain loops at the scalar level).
#pragma once

#include <cstddef>
#include <cstdint>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

// Output rows per packed panel.
inline constexpr int64_t kF32PanelRows = 16;

// A packed matrix: ne [16 in, ceil(out / 16)] F32; panel p holds rows 16 p ... 16 p + 15 (zeros past
// `out`), input feature i of them at 16 i.
int64_t f32_packed_panels(int64_t out_features);
size_t f32_packed_matrix_bytes(int64_t out_features, int64_t in_features);
// Packs a dense row-major [out, in] F32 matrix into `packed` (f32_packed_matrix_bytes).
void pack_f32_matrix(const float* matrix, int64_t out_features, int64_t in_features, float* packed);

// The level the nodes made now compute at (scalar when no vector form runs).
CpuLevel f32_mul_mat_level();

// result[n][o] = bias[o] + sum over i of W[o][i] x[n][i]:
//   packed: a packed [out, in] matrix; x ne [in, N] F32 with dense rows; bias ne [out] F32 contiguous, or
//   null. Result ne [out, N] F32.
ggml_tensor* ggml_f32_mul_mat(ggml_context* ctx, ggml_tensor* packed, int64_t out_features, ggml_tensor* x,
                              ggml_tensor* bias);

// Multiply-adds counted twice of a node made by ggml_f32_mul_mat, else 0.
double f32_mul_mat_flops(const ggml_tensor* node);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void f32_mul_mat_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
