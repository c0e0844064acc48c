// The kernels behind INT8_MUL_MAT, one set per instruction-set level, each compiled for its
// instructions in its own file and called only at a level the CPU runs (cpu_kernels.h). Internal to
// server/ggml-ext.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::detail {

// One block of 32 inputs of a packed tile of 16 rows: the rows' bytes in groups of 4 (group g holds
// bytes [4 g, 4 g + 4) of every row), then the 16 row scales in half precision (as q8_0 stores them), then,
// for a level that shifts its activations, the 16 negated block sums as 16-bit numbers (|sum| <= 32 x 128),
// which it turns into the -128 x sum that takes its shift back out. With the sums a block is 9 cache lines,
// 1.125 bytes a weight; without them (the AVX2 level, whose activations keep their signs) 1.0625, as q8_0
// itself: a matrix times a vector streams its weights from memory, so every byte here is time. Weights are
// packed for the level their products run at (int8_mul_mat.h).
inline constexpr int64_t kInt8Block = 32;
inline constexpr size_t kInt8ScalesOffset = 16 * kInt8Block;
inline constexpr size_t kInt8SumsOffset = kInt8ScalesOffset + 16 * sizeof(uint16_t);
inline constexpr size_t kInt8BlockBytesWithSums = kInt8SumsOffset + 16 * sizeof(int16_t);
inline constexpr size_t kInt8BlockBytesWithoutSums = kInt8SumsOffset;
// A negated block sum times this power of two is the -128 x sum.
inline constexpr int kInt8ShiftBackBits = 7;

// Quantized activations: per column, `cols` bytes (the q8_0 values, stored as the level's kernels read
// them), then cols / 32 float block scales, then a 32-bit word that is 1 when no q8_0 value of the column
// is negative (a level that has no use for it may write 0 instead); a level with `pairs` then has room
// for the values once more as 16-bit numbers (2 cols bytes), in the order its kernels read them, which it
// fills for the columns that need them.
inline size_t int8_non_negative_offset(int64_t cols) {
    return static_cast<size_t>(cols) + sizeof(float) * static_cast<size_t>(cols / 32);
}
inline size_t int8_pairs_offset(int64_t cols) {
    return int8_non_negative_offset(cols) + sizeof(int32_t);
}
inline size_t int8_quantized_column_bytes(int64_t cols, bool pairs) {
    return int8_pairs_offset(cols) + (pairs ? sizeof(int16_t) * static_cast<size_t>(cols) : 0);
}

// Each level provides its packed block size (kBlockBytes, one of the two above), its quantized column size
// and the two steps:
//
// quantized_column_bytes: int8_quantized_column_bytes(cols, pairs) with the level's `pairs`.
//
// quantize_columns: columns [first, end) of x (column j at x + j * x_stride bytes) into `out` (column j at
// out + j * quantized_column_bytes(cols)), as ggml's q8_0 quantizes them.
//
// tile_products: y columns [0, n) for row tiles [tile_first, tile_end): y(row, j) at y + j * y_stride
// bytes, plus bias[row] when `bias` is not null, then max(y, 0) when `relu`; rows past `rows` (padding of
// the last tile) are not written.
// AVX-512 VNNI: values + 128 as unsigned bytes, 16 rows per multiply-add.
namespace avx512 {
inline constexpr size_t kBlockBytes = kInt8BlockBytesWithSums;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx512
// AVX-VNNI: values + 128 as unsigned bytes, 8 rows per multiply-add.
namespace avx_vnni {
inline constexpr size_t kBlockBytes = kInt8BlockBytesWithSums;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx_vnni
// AVX2: signed values, and again as 16-bit pairs where a column has a negative value; products of 16-bit
// numbers, or of bytes (unsigned for columns without negative values).
namespace avx2 {
inline constexpr size_t kBlockBytes = kInt8BlockBytesWithoutSums;
size_t quantized_column_bytes(int64_t cols);
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride);
}  // namespace avx2

}  // namespace engine::ggml_ext::detail
