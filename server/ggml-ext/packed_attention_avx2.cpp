// PACKED_ATTENTION's AVX2 kernel (built with AVX2 and FMA, see CMakeLists.txt): the AVX-512 kernel's
// steps on 8-lane vectors, with fewer rows and columns per step so that the accumulators fit in the 16
// vector registers.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "ggml-ext/packed_attention_kernel.h"
#include "ggml-ext/vector_math_avx2.h"

namespace engine::ggml_ext::detail::avx2 {
namespace {

constexpr int kLanes = 8;
constexpr int kRowsPerStep = 4;      // query rows whose scores are computed together
constexpr int kBlocksPerStep = 3;    // blocks of 8 positions scored together (12 sums)
constexpr int kRowsPerTile = 16;     // query rows sharing each slice of the keys
constexpr int kRowsPerSum = 4;       // query rows whose weighted sums of values are accumulated together
constexpr int kColumnsPerPass = 24;  // value columns accumulated together (12 sums)

// scores[r][b 8 + l] = scale q_r . k_(b 8 + l) for B blocks of 8 positions: 4 B independent sums.
template <int B>
void score_blocks(const float* keys, int64_t padded, const float* const* queries, int64_t width, __m256 scale,
                  float* scores, int64_t scores_stride) {
    __m256 sums[kRowsPerStep][B];
#pragma GCC unroll 8
    for (int r = 0; r < kRowsPerStep; ++r) {
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            sums[r][b] = _mm256_setzero_ps();
        }
    }
    for (int64_t j = 0; j < width; ++j) {
        __m256 key_values[B];
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            key_values[b] = _mm256_loadu_ps(keys + j * padded + b * kLanes);
        }
#pragma GCC unroll 8
        for (int r = 0; r < kRowsPerStep; ++r) {
            const __m256 query = _mm256_broadcast_ss(queries[r] + j);
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) {
                sums[r][b] = _mm256_fmadd_ps(query, key_values[b], sums[r][b]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRowsPerStep; ++r) {
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            _mm256_storeu_ps(scores + r * scores_stride + b * kLanes, _mm256_mul_ps(sums[r][b], scale));
        }
    }
}

using ScoreBlocks = void (*)(const float*, int64_t, const float* const*, int64_t, __m256, float*, int64_t);
constexpr ScoreBlocks kScoreBlocks[kBlocksPerStep + 1] = {nullptr, score_blocks<1>, score_blocks<2>, score_blocks<3>};

// Rows r of the 8 x 8 block become its columns: block[k][r] = old block[r][k].
void transpose_8x8(__m256 block[kLanes]) {
    __m256 pairs[kLanes];
    for (int r = 0; r < kLanes; r += 2) {
        pairs[r] = _mm256_unpacklo_ps(block[r], block[r + 1]);
        pairs[r + 1] = _mm256_unpackhi_ps(block[r], block[r + 1]);
    }
    __m256 quads[kLanes];
    for (int r = 0; r < kLanes; r += 4) {
        quads[r] = _mm256_shuffle_ps(pairs[r], pairs[r + 2], _MM_SHUFFLE(1, 0, 1, 0));
        quads[r + 1] = _mm256_shuffle_ps(pairs[r], pairs[r + 2], _MM_SHUFFLE(3, 2, 3, 2));
        quads[r + 2] = _mm256_shuffle_ps(pairs[r + 1], pairs[r + 3], _MM_SHUFFLE(1, 0, 1, 0));
        quads[r + 3] = _mm256_shuffle_ps(pairs[r + 1], pairs[r + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
        block[k] = _mm256_permute2f128_ps(quads[k], quads[k + 4], 0x20);
        block[k + 4] = _mm256_permute2f128_ps(quads[k], quads[k + 4], 0x31);
    }
}

const float* row_at(const char* base, size_t stride, int64_t row, int64_t column) {
    return reinterpret_cast<const float*>(base + static_cast<size_t>(row) * stride) + column;
}

// Weighted sum of values for `rows` query rows from t0 whose softmax weights (kRowsPerSum rows of
// `padded`, unnormalized) are in `weights`, columns [j0, j0 + V 8) of the head, whose values are the
// panel's rows of V 8 floats, one per position.
template <int V>
void sum_values(const float* weights, int64_t padded, int64_t positions, const float* totals, int64_t rows,
                const float* panel, int64_t j0, int64_t t0, int64_t query_column, char* out, size_t out_stride) {
    __m256 sums[kRowsPerSum][V];
#pragma GCC unroll 8
    for (int r = 0; r < kRowsPerSum; ++r) {
#pragma GCC unroll 8
        for (int k = 0; k < V; ++k) {
            sums[r][k] = _mm256_setzero_ps();
        }
    }
    for (int64_t s = 0; s < positions; ++s) {
        const float* value = panel + s * (V * kLanes);
        __m256 values[V];
#pragma GCC unroll 8
        for (int k = 0; k < V; ++k) {
            values[k] = _mm256_loadu_ps(value + k * kLanes);
        }
#pragma GCC unroll 8
        for (int r = 0; r < kRowsPerSum; ++r) {
            const __m256 weight = _mm256_broadcast_ss(weights + r * padded + s);
#pragma GCC unroll 8
            for (int k = 0; k < V; ++k) {
                sums[r][k] = _mm256_fmadd_ps(weight, values[k], sums[r][k]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < rows; ++r) {
        const __m256 norm = _mm256_set1_ps(1.0f / totals[r]);
        float* target = reinterpret_cast<float*>(out + static_cast<size_t>(t0 + r) * out_stride) + query_column + j0;
#pragma GCC unroll 8
        for (int k = 0; k < V; ++k) {
            _mm256_storeu_ps(target + k * kLanes, _mm256_mul_ps(sums[r][k], norm));
        }
    }
}

// Softmax and weighted sum of values for `rows` query rows from t0 whose scores (kRowsPerSum rows of
// `padded`) are computed; out rows t0 .. t0 + rows, columns [query_column, query_column + width).
void attend_rows(float* scores, int64_t padded, int64_t positions, __m256i last_valid, int64_t rows,
                 const float* values, int64_t width, int64_t t0, int64_t query_column, char* out, size_t out_stride) {
    // Softmax weights, unnormalized: exp(score - largest); `totals` divides them out at the end.
    float totals[kRowsPerSum];
    const __m256i all = _mm256_set1_epi32(-1);
    for (int r = 0; r < kRowsPerSum; ++r) {
        float* row = scores + r * padded;
        __m256 largest = _mm256_set1_ps(-3.0e38f);
        for (int64_t sb = 0; sb < padded; sb += kLanes) {
            const __m256 valid = _mm256_castsi256_ps(sb + kLanes < padded ? all : last_valid);
            largest = _mm256_blendv_ps(largest, _mm256_max_ps(largest, _mm256_loadu_ps(row + sb)), valid);
        }
        const __m256 shift = _mm256_set1_ps(horizontal_max(largest));
        __m256 total = _mm256_setzero_ps();
        for (int64_t sb = 0; sb < padded; sb += kLanes) {
            const __m256 valid = _mm256_castsi256_ps(sb + kLanes < padded ? all : last_valid);
            const __m256 weight =
                _mm256_and_ps(valid, exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(row + sb), shift)));
            _mm256_storeu_ps(row + sb, weight);
            total = _mm256_add_ps(total, weight);
        }
        totals[r] = horizontal_sum(total);
    }
    // 24 columns per pass while they last (the head width is a multiple of 64), then 16 or 8; each pass
    // reads its own panel of the packed values.
    int64_t j0 = 0;
    for (; j0 + kColumnsPerPass <= width; j0 += kColumnsPerPass) {
        sum_values<3>(scores, padded, positions, totals, rows, values + j0 * positions, j0, t0, query_column, out,
                      out_stride);
    }
    if (width - j0 == 16) {
        sum_values<2>(scores, padded, positions, totals, rows, values + j0 * positions, j0, t0, query_column, out,
                      out_stride);
    } else if (width - j0 == 8) {
        sum_values<1>(scores, padded, positions, totals, rows, values + j0 * positions, j0, t0, query_column, out,
                      out_stride);
    }
}

}  // namespace

void packed_attention_rows(const char* qkv, size_t qkv_stride, int64_t c, int64_t positions, int64_t head,
                           int64_t width, float scale, int64_t first, int64_t end, char* out, size_t out_stride) {
    const int64_t padded = (positions + kLanes - 1) / kLanes * kLanes;
    const int64_t query_column = head * width;
    const int64_t key_column = c + head * width;
    const int64_t value_column = 2 * c + head * width;
    // The head's keys transposed: keys[j][s], so that one vector holds 8 positions' column j; positions
    // past the last read as zero.
    thread_local std::vector<float> key_storage;
    thread_local std::vector<float> value_storage;
    thread_local std::vector<float> score_storage;
    float* keys = aligned_floats(key_storage, static_cast<size_t>(width * padded));
    float* values = aligned_floats(value_storage, static_cast<size_t>(width * positions));
    float* scores = aligned_floats(score_storage, static_cast<size_t>(kRowsPerTile * padded));
    // Blocks of 8 positions by 8 columns, transposed in registers.
    for (int64_t s0 = 0; s0 < padded; s0 += kLanes) {
        const int64_t valid = std::min<int64_t>(kLanes, positions - s0);
        for (int64_t j0 = 0; j0 < width; j0 += kLanes) {
            __m256 block[kLanes];
            for (int r = 0; r < kLanes; ++r) {
                block[r] =
                    r < valid ? _mm256_loadu_ps(row_at(qkv, qkv_stride, s0 + r, key_column + j0)) : _mm256_setzero_ps();
            }
            transpose_8x8(block);
            for (int k = 0; k < kLanes; ++k) {
                _mm256_store_ps(keys + (j0 + k) * padded + s0, block[k]);
            }
        }
    }
    // The head's values in panels of the passes' widths: rows of a panel lie next to each other, so a pass
    // streams its panel in order instead of striding through the projections (whose row stride maps every
    // row onto a few cache sets).
    for (int64_t j0 = 0; j0 < width;) {
        const int64_t vectors = std::min<int64_t>(kColumnsPerPass, width - j0) / kLanes;
        float* panel = values + j0 * positions;
        for (int64_t s = 0; s < positions; ++s) {
            const float* value = row_at(qkv, qkv_stride, s, value_column + j0);
            for (int64_t k = 0; k < vectors; ++k) {
                _mm256_store_ps(panel + (s * vectors + k) * kLanes, _mm256_loadu_ps(value + k * kLanes));
            }
        }
        j0 += vectors * kLanes;
    }
    const __m256i last_valid =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(positions - (padded - kLanes))),
                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 scale_vector = _mm256_set1_ps(scale);

    for (int64_t tile = first; tile < end; tile += kRowsPerTile) {
        const int64_t groups = (std::min<int64_t>(kRowsPerTile, end - tile) + kRowsPerStep - 1) / kRowsPerStep;
        // scores[r][s] = scale q_r . k_s, up to three blocks of 8 positions at a time; each such slice of
        // the keys serves every row of the tile while it is in the first-level cache.
        for (int64_t sb = 0; sb < padded; sb += kBlocksPerStep * kLanes) {
            const int64_t count = std::min<int64_t>(kBlocksPerStep, (padded - sb) / kLanes);
            for (int64_t group = 0; group < groups; ++group) {
                const int64_t t0 = tile + group * kRowsPerStep;
                // Rows past the end repeat the tile's first row; their results are not stored.
                const float* queries[kRowsPerStep];
                for (int r = 0; r < kRowsPerStep; ++r) {
                    queries[r] = row_at(qkv, qkv_stride, t0 + r < end ? t0 + r : tile, query_column);
                }
                kScoreBlocks[count](keys + sb, padded, queries, width, scale_vector,
                                    scores + group * kRowsPerStep * padded + sb, padded);
            }
        }
        for (int64_t group = 0; group < groups; ++group) {
            const int64_t t0 = tile + group * kRowsPerSum;
            attend_rows(scores + group * kRowsPerSum * padded, padded, positions, last_valid,
                        std::min<int64_t>(kRowsPerSum, end - t0), values, width, t0, query_column, out, out_stride);
        }
    }
}

}  // namespace engine::ggml_ext::detail::avx2
