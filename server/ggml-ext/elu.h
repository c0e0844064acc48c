// ELU: x for x >= 0, e^x - 1 below, as one CPU node whose loop is compiled for each vector level.
//
// ggml's own ELU calls expm1f on one element at a time, which made activations a fifth of the Mimi
// decoder's time. This node evaluates e^x - 1 with a branch-free polynomial that vectorizes, as accurate
// as expm1f to a few units in the last place over the whole range (no cancellation near zero).
//
// Shapes are ggml ne. The node records the vector level at construction (cpu_kernels.h).
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// a: contiguous F32 tensor of any shape -> same shape, F32.
ggml_tensor* ggml_elu_fast(ggml_context* ctx, ggml_tensor* a);

// True for a node made by ggml_elu_fast.
bool is_elu_fast_node(const ggml_tensor* node);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void elu_fast_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
