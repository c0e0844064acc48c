// COL2IM_1D: the overlap-add that turns the per-frame columns of a transposed 1-D convolution
// (dilation 1) back into a signal.
//
// Shapes are ggml ne (innermost first). Preconditions are ggml assertions, as for ggml's own
// constructors. The CPU computation splits the output channels over the backend's threads.
#pragma once

#include <ggml.h>

namespace engine::ggml_ext {

// a: matrix ne [oc K, L], F32 or F16: row t holds oc groups of K taps (group o at [o K, o K + K)).
// Result ne [Lout, oc] of a's type, Lout = K + s0 (L - 1) - 2 p0:
//   result[o][n] = sum over t, k with t s0 + k - p0 = n of a[t][o K + k].
// Qualify calls (ggml_ext::ggml_col2im_1d): ggml 0.23 declares a C function of the same name.
ggml_tensor* ggml_col2im_1d(ggml_context* ctx, ggml_tensor* a, int s0, int oc, int p0);

// The overlap-add of one chunk of a stream (no padding), with the stream's carry and the bias folded in.
// a as above (ne [oc K, L]); carry ne [K - s0, oc], F32: the previous chunk's tail; bias ne [oc] F32 or
// null. With sum the plain overlap-add (ne [K + s0 (L - 1), oc]) and kept = L s0, the result is one F32
// vector of oc kept + oc (K - s0) values holding two dense matrices one after the other:
//   head ne [kept, oc]:     head[o][n] = (sum[o][n] + bias[o]) + carry[o][n]   (carry 0 from n = K - s0 on)
//   tail ne [K - s0, oc]:   tail[o][j] = (sum[o][kept + j] + bias[o]) - bias[o] (the next chunk's carry)
// as a transposed convolution followed by adding the carried tail and cutting off the new one computes
// them. Requires 0 < K - s0 <= kept.
ggml_tensor* ggml_col2im_1d_stream(ggml_context* ctx, ggml_tensor* a, ggml_tensor* carry, ggml_tensor* bias, int s0,
                                   int oc);

// True for a node made by ggml_ext::ggml_col2im_1d or ggml_col2im_1d_stream.
bool is_col2im_1d_node(const ggml_tensor* node);

namespace detail {

// The CPU computations its nodes are made with, for the operator table (added_ops.h).
void col2im_1d_compute(ggml_tensor* dst, int ith, int nth, void* userdata);
void col2im_1d_stream_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
