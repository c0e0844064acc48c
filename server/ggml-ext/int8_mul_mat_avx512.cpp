// INT8_MUL_MAT's kernels, built with AVX-512 F, BW, VL and VNNI (see CMakeLists.txt).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml-ext/int8_mul_mat_kernels.h"

namespace engine::ggml_ext::detail::avx512 {
namespace {

// A block's 16 row scales, from their half-precision form.
__m512 row_scales_of(const uint8_t* block) {
    // The scales sit in the block as 16 half-precision values, 32 bytes in all, one for each row
    // of the tile; the load asks for no alignment.
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kInt8ScalesOffset)));
}

// A block covers 32 consecutive inputs of a column, so kGroups is 8. quantize_columns relies on
// the 32 as well: it reads a block as two vectors of 16 floats.
constexpr int64_t kBlock = kInt8Block;
constexpr int kGroups = kBlock / 4;  // 4-byte groups per block
// Eight columns keep 8 integer and 8 float accumulators, which leaves half of the 32 vector
// registers for weights, broadcasts and scales.
constexpr int kColumnsPerStep = 8;

// y(rows of the tile, columns [j, j + N)) for one tile; N independent accumulator chains hide the
// multiply-add latency.
template <int N>
void tile_columns(const uint8_t* tile, int64_t blocks, const uint8_t* xq, size_t xq_stride, int64_t cols, int64_t j,
                  __m512 start, bool relu, __mmask16 valid, char* y, size_t y_stride) {
    __m512 sums[N];
    for (int c = 0; c < N; ++c) {
        // The bias goes in before the first block, so the relu at the end applies to product plus
        // bias.
        sums[c] = start;
    }
    const uint8_t* column[N];
    const float* column_scales[N];
    const int32_t* shift_backs[N];
    for (int c = 0; c < N; ++c) {
        column[c] = xq + static_cast<size_t>(j + c) * xq_stride;
        // A quantized column is cols value bytes, then one float scale per block, then the
        // shift-backs at the place int8_shift_backs gives. quantize_columns writes the same
        // layout, so the two must change together.
        column_scales[c] = reinterpret_cast<const float*>(column[c] + cols);
        shift_backs[c] = int8_shift_backs(column[c], cols);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = tile + static_cast<size_t>(b) * kInt8BlockBytes;
        __m512i dots[N];
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            // vpdpbusd takes its first factor unsigned, so the packed weights are signed weights
            // plus 128. Each dot then comes out too large by 128 times the sum of the block's
            // inputs, and starting from the shift-back cancels that. With weight -3 and input 5:
            // the stored weight is 125, 125 x 5 = 625, and 625 - 640 = -15.
            dots[c] = _mm512_set1_epi32(shift_backs[c][b]);
        }
        // Group by group across the columns: N independent chains of multiply-adds.
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            // These 64 bytes hold 4 weights for each of 16 rows, one row to a 32-bit lane, so
            // broadcasting the same four inputs to every lane gives each row its own 4-product
            // sum.
            const __m512i weights = _mm512_loadu_si512(block + g * 64);
#pragma GCC unroll 8
            for (int c = 0; c < N; ++c) {
                int32_t four;
                std::memcpy(&four, column[c] + b * kBlock + g * 4, sizeof(four));
                // The four products are added straight into 32 bits. A block's sum stays within 32
                // x 255 x 127 = 1036320 before the shift-back, far from overflow.
                dots[c] = _mm512_dpbusd_epi32(dots[c], weights, _mm512_set1_epi32(four));
            }
        }
        const __m512 row_scales = row_scales_of(block);
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            const __m512 scale = _mm512_mul_ps(row_scales, _mm512_set1_ps(column_scales[c][b]));
            // Scales differ from block to block, so integer dots can't be carried across blocks;
            // each is converted and scaled here. Its magnitude is at most 32 x 128 x 127 = 520192,
            // below 2^24, so the conversion to float is exact.
            sums[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[c]), scale, sums[c]);
        }
    }
    for (int c = 0; c < N; ++c) {
        const __m512 value = relu ? _mm512_max_ps(sums[c], _mm512_setzero_ps()) : sums[c];
        // The mask leaves out the rows past the matrix's end in a partly filled last tile, so
        // memory after the column's last row stays untouched.
        _mm512_mask_storeu_ps(y + static_cast<size_t>(j + c) * y_stride, valid, value);
    }
}

// The same for two adjacent tiles (32 rows) and N columns: each broadcast of four input bytes feeds
// two multiply-adds, which halves the loads per multiply-add.
template <int N>
void tile_pair_columns(const uint8_t* tile, size_t tile_bytes, int64_t blocks, const uint8_t* xq, size_t xq_stride,
                       int64_t cols, int64_t j, __m512 start_low, __m512 start_high, bool relu, __mmask16 valid_high,
                       char* y, size_t y_stride) {
    const uint8_t* high_tile = tile + tile_bytes;
    __m512 low_sums[N];
    __m512 high_sums[N];
    const uint8_t* column[N];
    const float* column_scales[N];
    const int32_t* shift_backs[N];
    for (int c = 0; c < N; ++c) {
        low_sums[c] = start_low;
        high_sums[c] = start_high;
        column[c] = xq + static_cast<size_t>(j + c) * xq_stride;
        column_scales[c] = reinterpret_cast<const float*>(column[c] + cols);
        shift_backs[c] = int8_shift_backs(column[c], cols);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* low = tile + static_cast<size_t>(b) * kInt8BlockBytes;
        const uint8_t* high = high_tile + static_cast<size_t>(b) * kInt8BlockBytes;
        __m512i low_dots[N];
        __m512i high_dots[N];
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            // The shift-back depends on the inputs alone, so both tiles start from the same value.
            low_dots[c] = _mm512_set1_epi32(shift_backs[c][b]);
            high_dots[c] = low_dots[c];
        }
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            const __m512i low_weights = _mm512_loadu_si512(low + g * 64);
            const __m512i high_weights = _mm512_loadu_si512(high + g * 64);
#pragma GCC unroll 8
            for (int c = 0; c < N; ++c) {
                int32_t four;
                std::memcpy(&four, column[c] + b * kBlock + g * 4, sizeof(four));
                const __m512i inputs = _mm512_set1_epi32(four);
                low_dots[c] = _mm512_dpbusd_epi32(low_dots[c], low_weights, inputs);
                high_dots[c] = _mm512_dpbusd_epi32(high_dots[c], high_weights, inputs);
            }
        }
        const __m512 low_scales = row_scales_of(low);
        const __m512 high_scales = row_scales_of(high);
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            const __m512 column_scale = _mm512_set1_ps(column_scales[c][b]);
            // The column scale is common to both tiles, while the row scales belong to each tile's
            // own block.
            low_sums[c] =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(low_dots[c]), _mm512_mul_ps(low_scales, column_scale), low_sums[c]);
            high_sums[c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(high_dots[c]), _mm512_mul_ps(high_scales, column_scale),
                                           high_sums[c]);
        }
    }
    for (int c = 0; c < N; ++c) {
        const __m512 low_value = relu ? _mm512_max_ps(low_sums[c], _mm512_setzero_ps()) : low_sums[c];
        const __m512 high_value = relu ? _mm512_max_ps(high_sums[c], _mm512_setzero_ps()) : high_sums[c];
        char* out = y + static_cast<size_t>(j + c) * y_stride;
        // The low tile is stored unmasked: the caller pairs it with a tile after it, so all its 16
        // rows exist. Only the high tile can be the matrix's last.
        _mm512_storeu_ps(out, low_value);
        _mm512_mask_storeu_ps(out + 16 * sizeof(float), valid_high, high_value);
    }
}

using TilePairColumns = void (*)(const uint8_t*, size_t, int64_t, const uint8_t*, size_t, int64_t, int64_t, __m512,
                                 __m512, bool, __mmask16, char*, size_t);
// Four columns times two tiles give 8 accumulator chains, as many as eight columns of a single
// tile.
constexpr int kPairColumnsPerStep = 4;
// Indexed by the number of columns in the step. Entry 0 is a null placeholder: the loops in
// tile_products call with a count of at least 1.
constexpr TilePairColumns kTilePairColumns[kPairColumnsPerStep + 1] = {
    nullptr, tile_pair_columns<1>, tile_pair_columns<2>, tile_pair_columns<3>, tile_pair_columns<4>};

using TileColumns = void (*)(const uint8_t*, int64_t, const uint8_t*, size_t, int64_t, int64_t, __m512, bool, __mmask16,
                             char*, size_t);
constexpr TileColumns kTileColumns[kColumnsPerStep + 1] = {nullptr,         tile_columns<1>, tile_columns<2>,
                                                           tile_columns<3>, tile_columns<4>, tile_columns<5>,
                                                           tile_columns<6>, tile_columns<7>, tile_columns<8>};

}  // namespace

// This is also the stride between columns, in both quantize_columns and tile_products, so a buffer
// for n columns takes n times this size.
size_t quantized_column_bytes(int64_t cols) {
    return int8_quantized_column_bytes(cols, QuantizedExtra::shift_back);
}

// The column index j is absolute in both x and out, so out is the start of the whole buffer even
// when first is not 0, and separate column ranges fill separate parts of it. cols has to be a
// multiple of 32, as a remainder would not be quantized.
void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out) {
    const size_t out_stride = quantized_column_bytes(cols);
    for (int64_t j = first; j < end; ++j) {
        const float* column = reinterpret_cast<const float*>(x + static_cast<size_t>(j) * x_stride);
        uint8_t* values = out + static_cast<size_t>(j) * out_stride;
        float* scales = reinterpret_cast<float*>(values + cols);
        int32_t* shift_backs = int8_shift_backs(values, cols);
        // Nothing here reads the column's sign.
        const int32_t non_negative = 0;
        std::memcpy(values + int8_non_negative_offset(cols), &non_negative, sizeof(non_negative));
        for (int64_t b = 0; b < cols / kBlock; ++b) {
            const __m512 low = _mm512_loadu_ps(column + b * kBlock);
            const __m512 high = _mm512_loadu_ps(column + b * kBlock + 16);
            const float largest = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(low), _mm512_abs_ps(high)));
            // As ggml's q8_0 on x86: scale = largest / 127 kept in half precision, values x 127 / largest
            // rounded to nearest.
            const float scale = largest / 127.0f;
            // A block of zeros gets inverse 0 and scale 0, which avoids dividing by zero and
            // yields zero bytes. Otherwise, with largest 254, the scale is 2 and the inverse 0.5:
            // an input of -100 becomes -50, and -50 x 2 gives -100 back.
            const float inverse = largest != 0.0f ? 127.0f / largest : 0.0f;
            // The F16C conversions round as ggml's own (identical for every float but NaN, whose payload
            // nothing reads) without its two calls per block.
            scales[b] = _cvtsh_ss(_cvtss_sh(scale, _MM_FROUND_TO_NEAREST_INT));
            const __m512 factor = _mm512_set1_ps(inverse);
            // The rounding mode is part of the instruction, so the thread's current rounding mode
            // has no effect. While inputs and inverse are finite, results lie in [-127, 127], and
            // the narrowing to bytes below loses nothing.
            const __m512i q_low =
                _mm512_cvt_roundps_epi32(_mm512_mul_ps(low, factor), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            const __m512i q_high =
                _mm512_cvt_roundps_epi32(_mm512_mul_ps(high, factor), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // Summed from the same rounded integers that are stored as bytes, so the correction
            // matches the 128 offset in the weights exactly.
            shift_backs[b] = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(q_low, q_high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + b * kBlock), _mm512_cvtepi32_epi8(q_low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values + b * kBlock + 16), _mm512_cvtepi32_epi8(q_high));
        }
    }
}

void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride) {
    const size_t xq_stride = quantized_column_bytes(cols);
    const int64_t blocks = cols / kBlock;
    // One bit per existing row of tile t: with 40 rows, tile 2 has 40 - 32 = 8 left and gets 0xff,
    // while a full tile gets 0xffff. The shift is done in 32 bits so that a count of 16 works.
    const auto valid_rows = [&](int64_t t) {
        const int64_t count = std::min<int64_t>(16, rows - t * 16);
        return static_cast<__mmask16>((1u << count) - 1u);
    };
    const auto start = [&](int64_t t) {
        // The masked load reads no bias beyond the last row and puts zeros in the lanes left out.
        return bias != nullptr ? _mm512_maskz_loadu_ps(valid_rows(t), bias + t * 16) : _mm512_setzero_ps();
    };
    // Both loops share t: the second takes up whatever the first leaves, which is the odd last
    // tile, or all tiles when n is 1. With tiles 0 to 4 and 6 columns, pairs (0, 1) and (2, 3) run
    // in steps of 4 and 2 columns, then tile 4 takes all 6 at once.
    int64_t t = tile_first;
    // A lone column goes tile by tile: where streaming the weights sets the pace, a pair's shared
    // broadcasts save nothing. Its weights are left to the hardware's prefetching: fetching lines 16 blocks
    // ahead by hand made a FlowLM step about a fifth slower on Zen 4, at one thread and at two.
    for (; n > 1 && t + 1 < tile_end; t += 2) {
        const uint8_t* tile = packed + static_cast<size_t>(t) * tile_bytes;
        // Tile numbers are absolute, so y is the start of the whole result and calls on disjoint
        // tile ranges write disjoint rows.
        char* y_tile = y + static_cast<size_t>(t) * 16 * sizeof(float);
        for (int64_t j = 0; j < n; j += kPairColumnsPerStep) {
            const int64_t count = std::min<int64_t>(kPairColumnsPerStep, n - j);
            kTilePairColumns[count](tile, tile_bytes, blocks, xq, xq_stride, cols, j, start(t), start(t + 1), relu,
                                    valid_rows(t + 1), y_tile, y_stride);
        }
    }
    for (; t < tile_end; ++t) {
        const uint8_t* tile = packed + static_cast<size_t>(t) * tile_bytes;
        char* y_tile = y + static_cast<size_t>(t) * 16 * sizeof(float);
        for (int64_t j = 0; j < n; j += kColumnsPerStep) {
            const int64_t count = std::min<int64_t>(kColumnsPerStep, n - j);
            kTileColumns[count](tile, blocks, xq, xq_stride, cols, j, start(t), relu, valid_rows(t), y_tile, y_stride);
        }
    }
}

}  // namespace engine::ggml_ext::detail::avx512
