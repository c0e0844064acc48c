// The fast 1-D convolution: ggml's column expansion followed by one matrix product, with the column
// expansion computed by IM2COL_FAST_1D, a CPU kernel that works out each output position's valid tap
// range once, zero-fills the padding taps in blocks and copies contiguous input runs in one move.
//
// Shapes are ggml ne (innermost first). Preconditions are ggml assertions, as for ggml's own
// constructors: callers that take outside shapes check them with exceptions first.
// The nodes live in the caller's context; their compute runs on the CPU backend's threads.
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// Column matrix of a 1-D convolution: ne [IC * K, OL, N] of the kernel's type (F32 or F16), row (n, ol)
// holding channel ic's K taps at [ic K, ic K + K) and zeros for taps outside the input.
//   kernel: ne [K, IC, OC] (read for K and its type only); input: ne [IL, IC, N], F32 (or F16 with an F16 kernel)
//   OL = (IL + 2 p0 - d0 (K - 1) - 1) / s0 + 1 must be positive.
ggml_tensor* ggml_im2col_fast_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int p0, int d0);

// The columns of a causal convolution on a stream (stride 1, no padding) over the frames of `history`
// followed by those of `input`, read where they lie instead of joined first: as ggml_im2col_fast_1d with
// the joined frames as input.
//   history ne [H, IC, 1], input ne [IL, IC, 1], both F32 with dense rows, H >= 1; kernel as above;
//   OL = H + IL - d0 (K - 1) must be positive.
ggml_tensor* ggml_im2col_fast_1d_history(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* history,
                                         ggml_tensor* input, int d0);

// result[n][oc][ol] = sum over ic, k of kernel[oc][ic][k] input[n][ic][ol s0 + k d0 - p0]:
//   kernel ne [K, IC, OC] contiguous, F32 or F16; input ne [IL, IC, N], F32 -> result ne [OL, OC, N], F32,
//   each batch item's block computed from that item's input only.
ggml_tensor* ggml_conv_1d_fast(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int p0, int d0);

// True for a node made by ggml_im2col_fast_1d or ggml_im2col_fast_1d_history.
bool is_im2col_fast_1d_node(const ggml_tensor* node);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void im2col_fast_1d_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
