// PACKED_ATTENTION: unmasked multi-head self-attention read straight out of packed projections, in
// float32, for CPUs with AVX-512 or AVX2 (the widest the CPU runs within the level cap, cpu_kernels.h).
//
// For each head h and position t: out[t][h d + j] = sum over s of softmax_s(scale q_t . k_s) v_s[j],
// with q, k and v the three column blocks of the projections. ggml's flash attention computes the same
// one query row at a time, with a dot product per key; here each task takes a block of query rows of
// one head, computes their scores as a small matrix product against the head's keys (transposed once
// per task), then the softmax and the weighted sum of values (copied once per task into panels that
// the sums read in order), all in float32.
//
// Shapes are ggml ne (innermost first); preconditions are ggml assertions. The CPU computation splits
// the (head, query row) pairs evenly over the backend's threads.
#pragma once

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

// True when the attention has a level this CPU runs within the level cap (at least AVX2 with FMA).
bool packed_attention_supported();
// The level ggml_packed_attention builds its nodes for now (scalar when it is not supported).
CpuLevel packed_attention_level();

// qkv: F32 ne [3 c, n], rows contiguous: columns [0, c) are the queries, [c, 2c) the keys, [2c, 3c)
// the values, each split into `heads` heads of c / heads columns (a multiple of 64);
// packed_attention_supported(). Result F32 ne [c, n], contiguous.
ggml_tensor* ggml_packed_attention(ggml_context* ctx, ggml_tensor* qkv, int heads, float scale);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void packed_attention_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
