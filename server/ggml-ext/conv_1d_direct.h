// DIRECT_CONV_1D: 1-D convolutions and transposed convolutions computed straight from their inputs, with
// no column matrix. The kernel is packed once (at load) into groups of 16 output channels, so that one
// vector load gives a tap's weights for a whole group; each output column then costs one broadcast input
// value per tap and input channel. Sums accumulate in F32 over F32 inputs (half-precision kernels are
// widened as they are loaded), input channel by input channel and tap by tap.
//
// Shapes are ggml ne (innermost first). Preconditions are ggml assertions, as for ggml's own constructors:
// the convolution modules check outside shapes with exceptions first. The nodes compute on the CPU
// backend's threads, at the level recorded when they were made (the plain loops at the scalar level).
#pragma once

#include <cstddef>
#include <cstdint>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

// How a stored kernel orders its axes (outermost first): a convolution's [out, in, taps], a transposed
// convolution's [in, out, taps].
enum class ConvKernelOrder { out_in_taps, in_out_taps };

// Output channels per packed group.
inline constexpr int64_t kDirectConvGroupLanes = 16;

// A packed kernel: ne [16 in taps, ceil(out / 16)] of the stored type (F32 or F16); group g holds the 16
// weights of output channels 16 g ... 16 g + 15 (zeros past `out`) for input channel i and tap k at
// (i taps + k) 16 for a convolution, whose sums read a channel's taps together, and at (k in + i) 16 for
// a transposed convolution, whose sums read every input channel at one tap together.
int64_t direct_conv_groups(int64_t out_channels);
size_t direct_conv_packed_bytes(ggml_type type, int64_t out_channels, int64_t in_channels, int64_t taps);
// Packs `kernel` (dense, `type` F32 or F16, ordered as `order`) into `packed` (direct_conv_packed_bytes).
void pack_direct_conv_kernel(const void* kernel, ggml_type type, ConvKernelOrder order, int64_t out_channels,
                             int64_t in_channels, int64_t taps, void* packed);

// The level the nodes made now compute at (scalar when no vector form runs).
CpuLevel direct_conv_level();
// Whether packing is worth it: a vector form runs within the cap.
bool direct_conv_supported();

// result[o][t] = bias[o] + sum over i, k of w[o][i][k] x[i][t s0 + k d0 - p0], where x is `history`'s
// frames followed by `input`'s (taps outside them count as zero):
//   packed: a packed [out, in, taps] kernel; input ne [T, in] F32 with dense rows; history ne [H, in] F32
//   with dense rows, or null (H = 0); bias ne [out] F32 contiguous, or null. Result ne [T_out, out] F32,
//   T_out = (H + T + 2 p0 - d0 (taps - 1) - 1) / s0 + 1 > 0.
ggml_tensor* ggml_conv_1d_direct(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels, int64_t taps,
                                 ggml_tensor* input, ggml_tensor* history, ggml_tensor* bias, int s0, int p0, int d0);

// result[o][n - p0] = bias[o] + sum over i, t, k with t s0 + k = n of w[i][o][k] x[i][t], for n - p0 in
// [0, L), L = (T - 1) s0 + taps - 2 p0 > 0 (dilation 1):
//   packed: a packed [in, out, taps] kernel; input ne [T, in] F32 with dense rows; bias as above.
//   Result ne [L, out] F32.
ggml_tensor* ggml_conv_transpose_1d_direct(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels, int64_t taps,
                                           ggml_tensor* input, ggml_tensor* bias, int s0, int p0);

// One chunk of a transposed convolution on a stream (padding 0, dilation 1): with sum the plain result
// above without bias (ne [(T - 1) s0 + taps, out]) and kept = T s0, one F32 vector of out kept +
// out (taps - s0) values holding two dense matrices one after the other:
//   head ne [kept, out]:       head[o][n] = (sum[o][n] + bias[o]) + carry[o][n]   (carry 0 from taps - s0 on)
//   tail ne [taps - s0, out]:  tail[o][j] = sum[o][kept + j]                       (the next chunk's carry)
// carry ne [taps - s0, out] F32 with dense rows. Requires 0 < taps - s0 <= kept.
ggml_tensor* ggml_conv_transpose_1d_direct_stream(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels,
                                                  int64_t taps, ggml_tensor* input, ggml_tensor* carry,
                                                  ggml_tensor* bias, int s0);

// True for a node made by one of the three constructors.
bool is_conv_1d_direct_node(const ggml_tensor* node);
// Multiply-adds counted twice of such a node, else 0.
double conv_1d_direct_flops(const ggml_tensor* node);

namespace detail {

// The CPU computation its nodes are made with, for the operator table (added_ops.h).
void direct_conv_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
