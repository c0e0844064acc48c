// CACHED_ATTENTION: multi-head attention of a few query rows over keys and values read where they lie (the
// rows of a key/value cache, and optionally the rows just computed behind them), in float32.
//
// For each query row t and head h, with keys k running over the cached rows then the appended ones:
//   out[t][h D + j] = sum over k of softmax_k(scale q_t,h . key_k,h + mask[t][k]) value_k,h[j]
// Each row reads only the keys from its mask row's first finite entry to its last: a sliding window, or a
// cache only partly filled behind a mask of -inf, costs what it attends rather than the mask's width; a
// row whose mask is -inf throughout gives zeros. The softmax is taken block by block of keys (an online
// softmax), so no row's scores are ever held whole, and no key or value is copied.
//
// Shapes are ggml ne (innermost first); preconditions are ggml assertions. Nodes compute on the CPU
// backend's threads, which share the (query row, head) pairs evenly, at the level recorded when they were
// made (the plain loops at the scalar level).
#pragma once

#include <cstdint>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

// The level the nodes made now compute at (scalar when no vector form runs).
CpuLevel cached_attention_level();
// Whether graph builders use the operator now: a vector form runs within the cap.
bool cached_attention_supported();

// Keys and values ne [D, H, R, 1] F32, each head's D values contiguous (nb[0] 4 bytes), heads and rows at
// any strides (position-major caches, head-major ones, views of either); `rows` (0 .. R) are attended.
struct AttentionKeyRows {
    ggml_tensor* keys = nullptr;
    ggml_tensor* values = nullptr;
    int64_t rows = 0;
};

// queries: ne [D, H, T, 1] F32 with nb[0] 4 bytes, D a multiple of 16. cached: the first keys
// (rows may be 0, the tensors then null); appended: the keys after them, or rows 0. mask: F32
// ne [S, >= T, 1, 1], S = cached.rows + appended.rows >= 1, nb[0] 4 bytes. Result F32 ne [D H, T],
// contiguous.
ggml_tensor* ggml_cached_attention(ggml_context* ctx, ggml_tensor* queries, const AttentionKeyRows& cached,
                                   const AttentionKeyRows& appended, ggml_tensor* mask, float scale);

// The multiply-adds counted twice of such a node, for every mask entry: 4 D per (query row, head, key).
double cached_attention_flops(const ggml_tensor* node);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void cached_attention_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
