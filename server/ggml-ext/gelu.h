// GELU with the exact (erf) form, x Phi(x) = x (1 + erf(x / sqrt 2)) / 2, as one CPU node whose loop is
// compiled for each vector level.
//
// ggml's own GELU_ERF calls erff on one element at a time, a fifth of the transformers' feed-forward time
// next to their products. This node evaluates erfc(|x| / sqrt 2) as t exp(-z^2 + P(t)) with t = 1 /
// (1 + z / 2) (a Chebyshev fit of relative error below 1.2e-7) and a branch-free exponential, and forms
// x - x erfc / 2 above zero and x erfc / 2 below it, so that far below zero the result keeps its relative
// precision instead of cancelling: relative error below 2e-6 for |x| < 5, below 3e-5 beyond (where the
// result is below 1e-6 in magnitude).
//
// Shapes are ggml ne. The node records the vector level at construction (cpu_kernels.h).
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// a: contiguous F32 tensor of any shape -> same shape, F32.
ggml_tensor* ggml_gelu_erf_fast(ggml_context* ctx, ggml_tensor* a);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void gelu_erf_fast_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
