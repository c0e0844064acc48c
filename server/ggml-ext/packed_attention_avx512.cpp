// PACKED_ATTENTION's kernel, built with AVX-512 F (see CMakeLists.txt).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ggml-ext/packed_attention_kernel.h"
#include "ggml-ext/vector_math_avx512.h"

namespace engine::ggml_ext::detail::avx512 {
namespace {

constexpr int kLanes = 16;
constexpr int kRowsPerStep = 4;      // query rows whose scores are computed together
constexpr int kRowsPerTile = 16;     // query rows sharing each slice of the keys
constexpr int kRowsPerSum = 8;       // query rows whose weighted sums of values are accumulated together
constexpr int kColumnsPerPass = 32;  // value columns accumulated together

// scores[r][b 16 + l] = scale q_r . k_(b 16 + l) for B blocks of 16 positions: 4 B independent sums.
template <int B>
void score_blocks(const float* keys, int64_t padded, const float* const* queries, int64_t width, __m512 scale,
                  float* scores, int64_t scores_stride) {
    __m512 sums[kRowsPerStep][B];
    for (int r = 0; r < kRowsPerStep; ++r) {
        for (int b = 0; b < B; ++b) {
            sums[r][b] = _mm512_setzero_ps();
        }
    }
    for (int64_t j = 0; j < width; ++j) {
        __m512 key_values[B];
        for (int b = 0; b < B; ++b) {
            key_values[b] = _mm512_loadu_ps(keys + j * padded + b * kLanes);
        }
        for (int r = 0; r < kRowsPerStep; ++r) {
            const __m512 query = _mm512_set1_ps(queries[r][j]);
            for (int b = 0; b < B; ++b) {
                sums[r][b] = _mm512_fmadd_ps(query, key_values[b], sums[r][b]);
            }
        }
    }
    for (int r = 0; r < kRowsPerStep; ++r) {
        for (int b = 0; b < B; ++b) {
            _mm512_storeu_ps(scores + r * scores_stride + b * kLanes, _mm512_mul_ps(sums[r][b], scale));
        }
    }
}

constexpr int kBlocksPerStep = 4;
using ScoreBlocks = void (*)(const float*, int64_t, const float* const*, int64_t, __m512, float*, int64_t);
constexpr ScoreBlocks kScoreBlocks[kBlocksPerStep + 1] = {nullptr, score_blocks<1>, score_blocks<2>, score_blocks<3>,
                                                          score_blocks<4>};

const float* row_at(const char* base, size_t stride, int64_t row, int64_t column) {
    return reinterpret_cast<const float*>(base + static_cast<size_t>(row) * stride) + column;
}

// Softmax and weighted sum of values for `rows` query rows from t0 whose scores (kRowsPerSum rows of
// `padded`) are computed; out rows t0 .. t0 + rows, columns [query_column, query_column + width).
void attend_rows(float* scores, int64_t padded, int64_t positions, __mmask16 last_valid, int64_t rows,
                 const float* values, int64_t width, int64_t t0, int64_t query_column, char* out, size_t out_stride) {
    // Softmax weights, unnormalized: exp(score - largest); `totals` divides them out at the end.
    float totals[kRowsPerSum];
    for (int r = 0; r < kRowsPerSum; ++r) {
        float* row = scores + r * padded;
        __m512 largest = _mm512_set1_ps(-3.0e38f);
        for (int64_t sb = 0; sb < padded; sb += kLanes) {
            const __mmask16 valid = sb + kLanes < padded ? static_cast<__mmask16>(0xffff) : last_valid;
            largest = _mm512_mask_max_ps(largest, valid, largest, _mm512_loadu_ps(row + sb));
        }
        const __m512 shift = _mm512_set1_ps(_mm512_reduce_max_ps(largest));
        __m512 total = _mm512_setzero_ps();
        for (int64_t sb = 0; sb < padded; sb += kLanes) {
            const __mmask16 valid = sb + kLanes < padded ? static_cast<__mmask16>(0xffff) : last_valid;
            const __m512 weight =
                _mm512_maskz_mov_ps(valid, exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(row + sb), shift)));
            _mm512_storeu_ps(row + sb, weight);
            total = _mm512_add_ps(total, weight);
        }
        totals[r] = _mm512_reduce_add_ps(total);
    }
    // out[r] = sum over s of weight[r][s] v_s / total[r], 32 columns at a time, each from its panel of the
    // packed values: each pair of value vectors loaded feeds the eight rows.
    constexpr int kVectors = kColumnsPerPass / kLanes;
    for (int64_t j0 = 0; j0 < width; j0 += kColumnsPerPass) {
        __m512 sums[kRowsPerSum][kVectors];
        for (int r = 0; r < kRowsPerSum; ++r) {
            for (int k = 0; k < kVectors; ++k) {
                sums[r][k] = _mm512_setzero_ps();
            }
        }
        const float* panel = values + j0 * positions;
        for (int64_t s = 0; s < positions; ++s) {
            const float* value = panel + s * kColumnsPerPass;
            __m512 values[kVectors];
            for (int k = 0; k < kVectors; ++k) {
                values[k] = _mm512_loadu_ps(value + k * kLanes);
            }
            for (int r = 0; r < kRowsPerSum; ++r) {
                const __m512 weight = _mm512_set1_ps(scores[r * padded + s]);
                for (int k = 0; k < kVectors; ++k) {
                    sums[r][k] = _mm512_fmadd_ps(weight, values[k], sums[r][k]);
                }
            }
        }
        for (int r = 0; r < rows; ++r) {
            const __m512 norm = _mm512_set1_ps(1.0f / totals[r]);
            float* target =
                reinterpret_cast<float*>(out + static_cast<size_t>(t0 + r) * out_stride) + query_column + j0;
            for (int k = 0; k < kVectors; ++k) {
                _mm512_storeu_ps(target + k * kLanes, _mm512_mul_ps(sums[r][k], norm));
            }
        }
    }
}

}  // namespace

void packed_attention_rows(const char* qkv, size_t qkv_stride, int64_t c, int64_t positions, int64_t head,
                           int64_t width, float scale, int64_t first, int64_t end, char* out, size_t out_stride) {
    const int64_t padded = (positions + kLanes - 1) / kLanes * kLanes;
    const int64_t query_column = head * width;
    const int64_t key_column = c + head * width;
    const int64_t value_column = 2 * c + head * width;
    // The head's keys transposed: keys[j][s], so that one vector holds 16 positions' column j.
    thread_local std::vector<float> key_storage;
    thread_local std::vector<float> value_storage;
    thread_local std::vector<float> score_storage;
    float* keys = aligned_floats(key_storage, static_cast<size_t>(width * padded));
    float* values = aligned_floats(value_storage, static_cast<size_t>(width * positions));
    float* scores = aligned_floats(score_storage, static_cast<size_t>(kRowsPerTile * padded));
    const __mmask16 last_valid = static_cast<__mmask16>((1u << (positions - (padded - kLanes))) - 1u);
    // Column j of 16 positions gathered into one vector; positions past the last read as zero.
    const __m512i row_offsets =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int32_t>(qkv_stride)));
    for (int64_t sb = 0; sb < padded; sb += kLanes) {
        const __mmask16 valid = sb + kLanes < padded ? static_cast<__mmask16>(0xffff) : last_valid;
        const char* first_key = reinterpret_cast<const char*>(row_at(qkv, qkv_stride, sb, key_column));
        for (int64_t j = 0; j < width; ++j) {
            const __m512 column =
                _mm512_mask_i32gather_ps(_mm512_setzero_ps(), valid, row_offsets, first_key + j * sizeof(float), 1);
            _mm512_storeu_ps(keys + j * padded + sb, column);
        }
    }
    // The head's values in panels of 32 columns (the head width is a multiple of 64): rows of a panel lie
    // next to each other, so a pass streams its panel in order instead of striding through the
    // projections (whose row stride maps every row onto a few cache sets).
    for (int64_t j0 = 0; j0 < width; j0 += kColumnsPerPass) {
        float* panel = values + j0 * positions;
        for (int64_t s = 0; s < positions; ++s) {
            const float* value = row_at(qkv, qkv_stride, s, value_column + j0);
            for (int k = 0; k < kColumnsPerPass / kLanes; ++k) {
                _mm512_storeu_ps(panel + s * kColumnsPerPass + k * kLanes, _mm512_loadu_ps(value + k * kLanes));
            }
        }
    }
    const __m512 scale_vector = _mm512_set1_ps(scale);

    for (int64_t tile = first; tile < end; tile += kRowsPerTile) {
        const int64_t sums = (std::min<int64_t>(kRowsPerTile, end - tile) + kRowsPerSum - 1) / kRowsPerSum;
        const int64_t groups = sums * (kRowsPerSum / kRowsPerStep);
        // scores[r][s] = scale q_r . k_s, up to four blocks of 16 positions at a time; each such slice
        // of the keys serves every row of the tile while it is in the first-level cache.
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
        for (int64_t sum = 0; sum < sums; ++sum) {
            const int64_t t0 = tile + sum * kRowsPerSum;
            attend_rows(scores + sum * kRowsPerSum * padded, padded, positions, last_valid,
                        std::min<int64_t>(kRowsPerSum, end - t0), values, width, t0, query_column, out, out_stride);
        }
    }
}

}  // namespace engine::ggml_ext::detail::avx512
