// INT8_MUL_MAT's 256-bit kernels, shared by the AVX2 and the AVX-VNNI level: each includes this file in
// its own source compiled for its instructions, with a Step type of its own. Everything here has internal
// linkage, so the two instantiations never mix. Internal to server/ggml-ext.
//
// A Step type provides:
//   static constexpr bool kShifted: weights packed as value + 128 (unsigned), with the columns' -128 block
//     sums taking the shift back out; else packed as signed values;
//   static constexpr bool kPairs: the quantized columns that have a negative value also hold the values as
//     16-bit numbers, each group of 4 in the order 0, 2, 1, 3 (see int8_mul_mat_kernels.h);
//   static constexpr int kColumnsPerStep: columns computed together (1 to 4), as many as the registers hold;
//   static TileColumns256 columns(int64_t count, int64_t with_negatives): the kernel for a step of `count`
//     columns of which `with_negatives` have a negative value (0 for all columns after a ReLU): one of the
//     kTileColumns256 entries below.
//
// The kernels differ in how they form a block's integer sums: a Dots type provides
//   static const uint8_t* inputs(const uint8_t* column, int64_t cols): where in a quantized column its
//     inputs start;
//   static constexpr float kDotScale: what one unit of its sums is worth (a power of two, so that scaling
//     the row scales by it changes no rounding);
//   template <int N> static void block(const uint8_t* block, const uint8_t* const inputs[N],
//     const int32_t* const shift_backs[N], int64_t b, __m256i dots[N][2]): for N columns, the 16 rows' sums
//     over block b (8 rows per vector); shift_backs are the columns' -128 block sums (read when shifted).
// ByteDots below multiplies byte inputs with a Step-given multiply_add; the AVX2 level has its own.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ggml-ext/int8_mul_mat_kernels.h"

namespace engine::ggml_ext::detail {
namespace {

constexpr int kLanes256 = 8;
constexpr int kGroups256 = kInt8Block / 4;  // 4-byte groups per block
constexpr int kMostColumnsPerStep256 = 4;

// What a Step's quantized columns hold after their values (int8_mul_mat_kernels.h).
template <class Step>
constexpr QuantizedExtra quantized_extra() {
    return Step::kPairs ? QuantizedExtra::pairs : Step::kShifted ? QuantizedExtra::shift_back : QuantizedExtra::none;
}

// The two weight vectors (rows 0-7 and 8-15) of group g of a tile's block.
struct GroupWeights {
    __m256i low;
    __m256i high;
};
GroupWeights group_weights(const uint8_t* block, int g) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + g * 64)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + g * 64 + 32))};
}

// Byte inputs, 4 of them per multiply_add of 8 rows. A ByteStep provides kShifted and
//   static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights): sums of 8 rows plus, in
//     each 32-bit lane, the 4 products of the lane's row's 4 weight bytes with the 4 input bytes
//     (`inputs` holds the same 4 bytes in every lane);
//   unless kShifted, static __m256i multiply(__m256i inputs, __m256i weights): those products' sums alone.
template <class ByteStep>
struct ByteDots {
    static constexpr float kDotScale = 1.0f;
    static const uint8_t* inputs(const uint8_t* column, int64_t /*cols*/) { return column; }

    template <int N>
    static void block(const uint8_t* block, const uint8_t* const inputs[N], const int32_t* const shift_backs[N],
                      int64_t b, __m256i dots[N][2]) {
        if constexpr (ByteStep::kShifted) {
#pragma GCC unroll 4
            for (int c = 0; c < N; ++c) {
                dots[c][0] = _mm256_set1_epi32(shift_backs[c][b]);
                dots[c][1] = dots[c][0];
            }
        } else {
            // The first group's products start the sums: adding them to zeros would cost an addition each.
            const GroupWeights weights = group_weights(block, 0);
#pragma GCC unroll 4
            for (int c = 0; c < N; ++c) {
                const __m256i broadcast = four_inputs(inputs[c], b, 0);
                dots[c][0] = ByteStep::multiply(broadcast, weights.low);
                dots[c][1] = ByteStep::multiply(broadcast, weights.high);
            }
        }
        constexpr int kFirstAdded = ByteStep::kShifted ? 0 : 1;
#pragma GCC unroll 8
        for (int g = kFirstAdded; g < kGroups256; ++g) {
            const GroupWeights weights = group_weights(block, g);
#pragma GCC unroll 4
            for (int c = 0; c < N; ++c) {
                const __m256i broadcast = four_inputs(inputs[c], b, g);
                dots[c][0] = ByteStep::multiply_add(dots[c][0], broadcast, weights.low);
                dots[c][1] = ByteStep::multiply_add(dots[c][1], broadcast, weights.high);
            }
        }
    }

private:
    // Inputs [4 g, 4 g + 4) of block b in every lane.
    static __m256i four_inputs(const uint8_t* inputs, int64_t b, int g) {
        int32_t four;
        std::memcpy(&four, inputs + b * kInt8Block + g * 4, sizeof(four));
        return _mm256_set1_epi32(four);
    }
};

// y(rows of the tile, columns [j, j + N)) for one tile of 16 rows (two vectors of 8); N independent
// accumulator chains hide the multiply-add latency, and each pair of weight vectors loaded feeds N
// columns.
// Rows past the tile's valid ones are never stored: a partial tile stores through `store_masks`, a whole
// one with plain stores (masked stores cost about ten times as much on some CPUs).
template <class Dots, int N>
void tile_columns_256(const uint8_t* tile, int64_t blocks, const uint8_t* xq, size_t xq_stride, int64_t cols, int64_t j,
                      const __m256 start[2], bool relu, const __m256i store_masks[2], bool whole_tile, char* y,
                      size_t y_stride) {
    __m256 sums[N][2];
    const uint8_t* inputs[N];
    const float* column_scales[N];
    const int32_t* shift_backs[N];
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) {
        sums[c][0] = start[0];
        sums[c][1] = start[1];
        const uint8_t* column = xq + static_cast<size_t>(j + c) * xq_stride;
        inputs[c] = Dots::inputs(column, cols);
        column_scales[c] = reinterpret_cast<const float*>(column + cols);
        shift_backs[c] = int8_shift_backs(column, cols);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = tile + static_cast<size_t>(b) * kInt8BlockBytes;
        __m256i dots[N][2];
        Dots::template block<N>(block, inputs, shift_backs, b, dots);
        const __m128i* half_scales = reinterpret_cast<const __m128i*>(block + kInt8ScalesOffset);
        __m256 low_scales = _mm256_cvtph_ps(_mm_loadu_si128(half_scales));
        __m256 high_scales = _mm256_cvtph_ps(_mm_loadu_si128(half_scales + 1));
        if constexpr (Dots::kDotScale != 1.0f) {
            low_scales = _mm256_mul_ps(low_scales, _mm256_set1_ps(Dots::kDotScale));
            high_scales = _mm256_mul_ps(high_scales, _mm256_set1_ps(Dots::kDotScale));
        }
#pragma GCC unroll 4
        for (int c = 0; c < N; ++c) {
            const __m256 column_scale = _mm256_set1_ps(column_scales[c][b]);
            sums[c][0] =
                _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[c][0]), _mm256_mul_ps(low_scales, column_scale), sums[c][0]);
            sums[c][1] =
                _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[c][1]), _mm256_mul_ps(high_scales, column_scale), sums[c][1]);
        }
    }
#pragma GCC unroll 4
    for (int c = 0; c < N; ++c) {
        auto* out = reinterpret_cast<float*>(y + static_cast<size_t>(j + c) * y_stride);
#pragma GCC unroll 4
        for (int half = 0; half < 2; ++half) {
            const __m256 value = relu ? _mm256_max_ps(sums[c][half], _mm256_setzero_ps()) : sums[c][half];
            if (whole_tile) {
                _mm256_storeu_ps(out + half * kLanes256, value);
            } else {
                _mm256_maskstore_ps(out + half * kLanes256, store_masks[half], value);
            }
        }
    }
}

using TileColumns256 = void (*)(const uint8_t*, int64_t, const uint8_t*, size_t, int64_t, int64_t, const __m256[2],
                                bool, const __m256i[2], bool, char*, size_t);

template <class Dots>
constexpr TileColumns256 kTileColumns256[kMostColumnsPerStep256 + 1] = {
    nullptr, tile_columns_256<Dots, 1>, tile_columns_256<Dots, 2>, tile_columns_256<Dots, 3>,
    tile_columns_256<Dots, 4>};

// The Step of a level whose multiply-add takes unsigned (shifted) weight bytes and signed input bytes, as
// ShiftedBytes::multiply_add(sums, inputs, weights) does with kShifted true.
template <class ShiftedBytes>
struct ShiftedStep256 {
    static constexpr bool kShifted = true;
    static constexpr bool kPairs = false;
    static constexpr int kColumnsPerStep = 4;
    // The shifted weights are unsigned whatever their signs.
    static TileColumns256 columns(int64_t count, int64_t /*with_negatives*/) {
        return kTileColumns256<ByteDots<ShiftedBytes>>[count];
    }
};

// A thread whose share of a product's weights is larger than this has its tiles fetched ahead, a slice of
// the next tile at each step of columns through the current one: its tiles no longer stay in the second
// cache level from one block of columns to the next (1 MiB on Zen 4, up to 2 MiB on current Intel cores),
// and the first step over each tile, fed from memory, runs slower than the hardware's own prefetching can
// follow (AVX2, a 16 MB matrix times 171 columns: 13% faster with the software prefetch; a 1.3 MB one,
// 3% slower, hence the threshold).
constexpr size_t kPrefetchShareBytes = size_t{2} << 20;

// Prefetches slice `step` of `steps` equal slices of the `bytes` bytes at `next`.
void prefetch_slice(const uint8_t* next, size_t bytes, int64_t step, int64_t steps) {
    constexpr size_t kLine = 64;
    const size_t lines = (bytes + kLine - 1) / kLine;
    const size_t per_step = (lines + static_cast<size_t>(steps) - 1) / static_cast<size_t>(steps);
    const size_t first = static_cast<size_t>(step) * per_step;
    for (size_t line = first; line < lines && line < first + per_step; ++line) {
        __builtin_prefetch(next + line * kLine, 0, 3);
    }
}

// How many columns of [j, j + count) have a negative quantized value.
int64_t columns_with_negatives(const uint8_t* xq, size_t xq_stride, int64_t cols, int64_t j, int64_t count) {
    int64_t with_negatives = 0;
    for (int64_t c = j; c < j + count; ++c) {
        int32_t non_negative;
        std::memcpy(&non_negative, xq + static_cast<size_t>(c) * xq_stride + int8_non_negative_offset(cols),
                    sizeof(non_negative));
        with_negatives += non_negative == 0 ? 1 : 0;
    }
    return with_negatives;
}

// Lanes [0, count) of a store mask (all bits set), the rest clear.
__m256i first_lanes(int64_t count) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::clamp<int64_t>(count, 0, 8))), lane);
}

template <class Step>
void tile_products_256(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                       const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y,
                       size_t y_stride) {
    const size_t xq_stride = int8_quantized_column_bytes(cols, quantized_extra<Step>());
    const int64_t blocks = cols / kInt8Block;
    const int64_t steps = (n + Step::kColumnsPerStep - 1) / Step::kColumnsPerStep;
    // A single step of columns has no later steps to overlap the fetch with.
    const bool prefetch = steps > 1 && static_cast<size_t>(tile_end - tile_first) * tile_bytes > kPrefetchShareBytes;
    for (int64_t t = tile_first; t < tile_end; ++t) {
        const int64_t valid = rows - t * 16;
        const __m256i masks[2] = {first_lanes(valid), first_lanes(valid - 8)};
        __m256 start[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        if (bias != nullptr) {
            start[0] = _mm256_maskload_ps(bias + t * 16, masks[0]);
            start[1] = _mm256_maskload_ps(bias + t * 16 + 8, masks[1]);
        }
        const uint8_t* tile = packed + static_cast<size_t>(t) * tile_bytes;
        char* y_tile = y + static_cast<size_t>(t) * 16 * sizeof(float);
        static_assert(Step::kColumnsPerStep >= 1 && Step::kColumnsPerStep <= kMostColumnsPerStep256);
        for (int64_t j = 0; j < n; j += Step::kColumnsPerStep) {
            if (prefetch && t + 1 < tile_end) {
                prefetch_slice(tile + tile_bytes, tile_bytes, j / Step::kColumnsPerStep, steps);
            }
            const int64_t count = std::min<int64_t>(Step::kColumnsPerStep, n - j);
            const TileColumns256 columns = Step::columns(count, columns_with_negatives(xq, xq_stride, cols, j, count));
            columns(tile, blocks, xq, xq_stride, cols, j, start, relu, masks, valid >= 16, y_tile, y_stride);
        }
    }
}

// As ggml's q8_0 on x86: scale = largest magnitude / 127 kept in half precision, values x 127 / largest
// rounded to nearest (even), and whether any value is negative; then, for a shifted Step, each block's -128
// x sum, and for a Step with pairs and a column with a negative value, the values as 16-bit numbers (read
// back from the bytes just stored, which are still in the first cache level).
template <class Step>
void quantize_columns_256(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out) {
    static_assert(!(Step::kPairs && Step::kShifted), "a column has room for the pairs or the shift backs");
    const size_t out_stride = int8_quantized_column_bytes(cols, quantized_extra<Step>());
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    // packs works within 128-bit halves; this puts the 32 bytes back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Within each group of 4 16-bit values: 0, 2, 1, 3.
    const __m256i pair_order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 4, 5, 2, 3,
                                                6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    for (int64_t j = first; j < end; ++j) {
        const float* column = reinterpret_cast<const float*>(x + static_cast<size_t>(j) * x_stride);
        uint8_t* values = out + static_cast<size_t>(j) * out_stride;
        float* scales = reinterpret_cast<float*>(values + cols);
        uint8_t* pairs = values + int8_extra_offset(cols);
        __m256i signs = _mm256_setzero_si256();
        for (int64_t b = 0; b < cols / kInt8Block; ++b) {
            __m256 v[4];
            __m256 largest = _mm256_setzero_ps();
            for (int k = 0; k < 4; ++k) {
                v[k] = _mm256_loadu_ps(column + b * kInt8Block + k * kLanes256);
                largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign_bit, v[k]));
            }
            __m128 half = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
            half = _mm_max_ps(half, _mm_movehl_ps(half, half));
            half = _mm_max_ss(half, _mm_movehdup_ps(half));
            const float peak = _mm_cvtss_f32(half);
            const float scale = peak / 127.0f;
            const float inverse = peak != 0.0f ? 127.0f / peak : 0.0f;
            // The F16C conversions round as ggml's own (identical for every float but NaN, whose payload
            // nothing reads) without its two calls per block.
            scales[b] = _cvtsh_ss(_cvtss_sh(scale, _MM_FROUND_TO_NEAREST_INT));
            const __m256 factor = _mm256_set1_ps(inverse);
            __m256i q[4];
            for (int k = 0; k < 4; ++k) {
                q[k] = _mm256_cvtps_epi32(
                    _mm256_round_ps(_mm256_mul_ps(v[k], factor), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
            }
            __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
            bytes = _mm256_permutevar8x32_epi32(bytes, order);
            signs = _mm256_or_si256(signs, bytes);
            if constexpr (Step::kShifted) {
                const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
                __m128i half_sum = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
                half_sum = _mm_add_epi32(half_sum, _mm_shuffle_epi32(half_sum, _MM_SHUFFLE(1, 0, 3, 2)));
                half_sum = _mm_add_epi32(half_sum, _mm_shuffle_epi32(half_sum, _MM_SHUFFLE(2, 3, 0, 1)));
                int8_shift_backs(values, cols)[b] = -128 * _mm_cvtsi128_si32(half_sum);
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + b * kInt8Block), bytes);
        }
        const int32_t non_negative = _mm256_movemask_epi8(signs) == 0 ? 1 : 0;
        std::memcpy(values + int8_non_negative_offset(cols), &non_negative, sizeof(non_negative));
        if constexpr (Step::kPairs) {
            for (int64_t k = 0; non_negative == 0 && k < cols; k += 16) {
                const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + k));
                const __m256i wide = _mm256_shuffle_epi8(_mm256_cvtepi8_epi16(sixteen), pair_order);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + k * 2), wide);
            }
        }
    }
}

}  // namespace
}  // namespace engine::ggml_ext::detail
