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

// True for a node made by ggml_ext::ggml_col2im_1d.
bool is_col2im_1d_node(const ggml_tensor* node);

}  // namespace engine::ggml_ext
