// INT8_MUL_MAT: the product of a q8_0 weight matrix and float activations with 8-bit integer
// multiply-adds, over weights repacked once at load.
//
// ggml multiplies q8_0 weights through a kernel that converts and scales every 32-product block of one
// row at a time; this product runs the same arithmetic on 8 or 16 weight rows at once, at the widest
// level the CPU runs (cpu_kernels.h): AVX-512 VNNI, AVX-VNNI or AVX2. Weights are packed in tiles of 16 rows: for each
// block of 32 inputs, the 16 rows' bytes interleaved in groups of 4 (so one instruction multiplies 4 inputs into 16 row
// sums) and the 16 row scales in half precision, as many bytes as q8_0 itself (int8_mul_mat_kernels.h).
// Activations are quantized per block of 32 to q8_0 values (scale = largest magnitude / 127, stored in half precision
// as ggml does). The VNNI levels multiply unsigned by signed bytes: their weights are packed + 128, and each block
// of activations carries -128 x its sum, which takes the shift back out. The AVX2 level keeps both sides signed
// and has the activations also as 16-bit numbers, multiplying 16-bit weights made from the packed bytes in
// registers, or bytes as they are for a column without negative values (as after a ReLU). Weights are packed
// for the level products are built at, and the result is ggml's q8_0 product up to the order of float
// additions.
//
// Shapes are ggml ne (innermost first). Preconditions are ggml assertions, as for ggml's own
// constructors. Both computations split their work over the backend's threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

inline constexpr int64_t kInt8TileRows = 16;

// True when the product has a level this CPU runs within the level cap (at least AVX2 with FMA).
bool int8_mul_mat_supported();
// The level ggml_int8_mul_mat builds its nodes for now (scalar when the product is not supported).
CpuLevel int8_mul_mat_level();

// Bytes of one packed tile of 16 rows of `cols` inputs (cols a multiple of 32) at the level products are
// built at now: a node built at another level refuses the tensor (its size differs).
size_t int8_packed_tile_bytes(int64_t cols);
// Tiles needed for `rows` rows (the last one padded with zero rows).
int64_t int8_packed_tiles(int64_t rows);
// Packs `rows` rows of q8_0 blocks (ggml's block layout, cols / 32 blocks per row) into
// int8_packed_tiles(rows) tiles of `tile_bytes` bytes at `packed`: int8_packed_tile_bytes(cols) as it was
// when the tensor was sized, whose form (weights shifted or not) it writes.
void pack_q8_0_rows(const void* q8_0, int64_t rows, int64_t cols, size_t tile_bytes, void* packed);

// y ne [rows, n] F32 = W x (+ bias) (then max(y, 0) when `relu`): `packed` is an I8 tensor
// ne [int8_packed_tile_bytes(cols), tiles] filled by pack_q8_0_rows; x is F32 ne [cols, n] with
// contiguous rows; bias, when not null, F32 of `rows` elements; int8_mul_mat_supported(). Builds two nodes: the
// activations' quantization and the product, which adds the bias and applies the ReLU as it stores.
ggml_tensor* ggml_int8_mul_mat(ggml_context* ctx, ggml_tensor* packed, int64_t rows, ggml_tensor* x,
                               ggml_tensor* bias = nullptr, bool relu = false);

// True for the product node made by ggml_int8_mul_mat.
bool is_int8_mul_mat_node(const ggml_tensor* node);
// Limits such a product node to its first `columns` of n columns (clamped to [0, n]; n when built) from its
// next computation on: those come out as before, the ones past them as zeros. For a graph built at a
// padded width whose last columns hold no data, whose products are then skipped; the zeros keep whatever
// reads those columns finite.
void set_int8_mul_mat_columns(ggml_tensor* node, int64_t columns);
// Floating-point operations the product node stands for (2 rows cols, times its computed columns); 0 for
// any other node.
double int8_mul_mat_flops(const ggml_tensor* node);

namespace detail {

// The CPU computations its nodes are made with, for the operator table (added_ops.h).
void int8_quantize_compute(ggml_tensor* dst, int ith, int nth, void* userdata);
void int8_mul_mat_compute(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace detail

}  // namespace engine::ggml_ext
