// FSMN_MEMORY: the memory block of an FSMN layer in one node: a depthwise filter over time, zero
// outside the sequence and centred on each step, added to its input.
//
//   out[t][ch] = v[t][ch] + sum over i of w[i][ch] * v[t + i - (K - 1) / 2][ch], v = 0 outside [0, n)
//
// ggml builds the same from a pad, a transpose copy, a per-channel convolution and an add (and a copy
// of the taps): four passes over the values and four graph nodes more per layer. Shapes are ggml ne
// (innermost first); preconditions are ggml assertions. The CPU computation splits the time steps
// over the backend's threads.
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// v: F32 ne [c, n] with contiguous rows (a column view of a wider matrix is fine); w: F32 ne [c, K],
// K odd, contiguous (row i holds tap i of every channel). Result F32 ne [c, n], contiguous.
ggml_tensor* ggml_fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void fsmn_memory_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
