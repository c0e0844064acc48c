// The kernels behind INT8_MUL_MAT, one set per instruction-set level, each compiled for its
// instructions in its own file and called only at a level the CPU runs (cpu_kernels.h). Internal to
// server/ggml-ext.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::detail {

// One block of 32 inputs of a packed tile of 16 rows: the rows' bytes in groups of 4 (group g holds
// bytes [4 g, 4 g + 4) of every row), then the 16 row scales in half precision (as q8_0 stores them): 1.0625
// bytes a weight, as q8_0 itself (a matrix times a vector streams its weights from memory, so every byte
// here is time). The AVX2 level keeps the bytes as q8_0 holds them; the VNNI levels, whose multiply-add
// takes one side unsigned, store each weight + 128 and take the shift back out with the activations' block
// sums. Their tiles end with one line of padding, so that the two forms differ in size and a node built at
// one level refuses weights packed for the other. Weights are packed for the level their products run at
// (int8_mul_mat.h).
inline constexpr int64_t kInt8Block = 32;
inline constexpr size_t kInt8ScalesOffset = 16 * kInt8Block;
inline constexpr size_t kInt8BlockBytes = kInt8ScalesOffset + 16 * sizeof(uint16_t);
inline constexpr size_t kInt8ShiftedTilePadding = 64;

// Quantized activations: per column, `cols` bytes (the q8_0 values, signed), then cols / 32 float block
// scales, then a 32-bit word that is 1 when no q8_0 value of the column is negative (a level that has no
// use for it may write 0 instead); then, for a level with `pairs`, room for the values once more as 16-bit
// numbers (2 cols bytes), in the order its kernels read them, which it fills for the columns that need
// them; for a level with shifted weights, each block's -128 x the sum of its values (cols / 32 32-bit
// numbers), which takes the weights' shift back out of the block's dot products.
enum class QuantizedExtra { none, pairs, shift_back };
inline size_t int8_non_negative_offset(int64_t cols) {
    return static_cast<size_t>(cols) + sizeof(float) * static_cast<size_t>(cols / 32);
}
inline size_t int8_extra_offset(int64_t cols) {
    return int8_non_negative_offset(cols) + sizeof(int32_t);
}
// A quantized column's shift backs (QuantizedExtra::shift_back).
inline const int32_t* int8_shift_backs(const uint8_t* column, int64_t cols) {
    return reinterpret_cast<const int32_t*>(column + int8_extra_offset(cols));
}
inline int32_t* int8_shift_backs(uint8_t* column, int64_t cols) {
    return reinterpret_cast<int32_t*>(column + int8_extra_offset(cols));
}
inline size_t int8_quantized_column_bytes(int64_t cols, QuantizedExtra extra) {
    const size_t extra_bytes = extra == QuantizedExtra::pairs        ? sizeof(int16_t) * static_cast<size_t>(cols)
                               : extra == QuantizedExtra::shift_back ? sizeof(int32_t) * static_cast<size_t>(cols / 32)
                                                                     : 0;
    return int8_extra_offset(cols) + extra_bytes;
}

// Each level provides whether it packs its weights shifted (kShiftedWeights), its quantized column size and
// the two steps:
//
// quantized_column_bytes: int8_quantized_column_bytes(cols, extra) with the level's `extra`.
//
// quantize_columns: columns [first, end) of x (column j at x + j * x_stride bytes) into `out` (column j at
// out + j * quantized_column_bytes(cols)), as ggml's q8_0 quantizes them.
//
// tile_products: y columns [0, n) for row tiles [tile_first, tile_end): y(row, j) at y + j * y_stride
// bytes, plus bias[row] when `bias` is not null, then max(y, 0) when `relu`; rows past `rows` (padding of
// the last tile) are not written.
// AVX-512 VNNI: weights + 128 as unsigned bytes, 16 rows per multiply-add.
namespace avx512 {
inline constexpr bool kShiftedWeights = true;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx512
// AVX-VNNI: weights + 128 as unsigned bytes, 8 rows per multiply-add.
namespace avx_vnni {
inline constexpr bool kShiftedWeights = true;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx_vnni
// AVX2: signed values, and again as 16-bit pairs where a column has a negative value; products of 16-bit
// numbers, or of bytes (unsigned for columns without negative values).
namespace avx2 {
inline constexpr bool kShiftedWeights = false;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx2

}  // namespace engine::ggml_ext::detail
