// CACHED_ATTENTION's AVX2 arithmetic (built with AVX2 and FMA, see CMakeLists.txt). Scores are dot
// products along the head width, eight at a time (one row by eight keys, or two rows by four) in eight
// accumulators folded into one vector of eight sums; the weighted sums of values keep up to eight vectors
// of accumulators in registers across a block of keys.
#include <immintrin.h>

#include "ggml-ext/cached_attention_kernel.h"
#include "ggml-ext/cached_attention_tile.h"
#include "ggml-ext/vector_math_avx2.h"

namespace engine::ggml_ext::detail::avx2 {
namespace {

constexpr int kLanes = 8;

// exp(x) for x <= 0, and 0 below kCachedAttentionNegligible (and for -inf).
__m256 softmax_weight(__m256 x) {
    const __m256 kept = _mm256_cmp_ps(x, _mm256_set1_ps(kCachedAttentionNegligible), _CMP_GE_OQ);
    return _mm256_and_ps(kept, exp_nonpositive(x));
}

// Lane i of the result is the sum of the lanes of sums[i].
__m256 fold_eight(const __m256 sums[8]) {
    const __m256 pairs01 = _mm256_hadd_ps(sums[0], sums[1]);
    const __m256 pairs23 = _mm256_hadd_ps(sums[2], sums[3]);
    const __m256 pairs45 = _mm256_hadd_ps(sums[4], sums[5]);
    const __m256 pairs67 = _mm256_hadd_ps(sums[6], sums[7]);
    const __m256 low = _mm256_hadd_ps(pairs01, pairs23);  // sums 0-3: low halves, then high halves
    const __m256 high = _mm256_hadd_ps(pairs45, pairs67);
    return _mm256_add_ps(_mm256_permute2f128_ps(low, high, 0x20), _mm256_permute2f128_ps(low, high, 0x31));
}

// sums[r][c0 ...] += sum over keys j of weights[r][j] values[j][c0 ...], Vectors x 8 columns from c0.
template <int Rows, int Vectors>
void add_column_values(float* const* sums, const float* const* weights, const float* const* values, int64_t count,
                       int64_t c0) {
    __m256 acc[Rows][Vectors];
#pragma GCC unroll 2
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v) {
            acc[r][v] = _mm256_load_ps(sums[r] + c0 + v * kLanes);
        }
    }
    for (int64_t j = 0; j < count; ++j) {
        const float* value = values[j] + c0;
        __m256 columns[Vectors];
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v) {
            columns[v] = _mm256_loadu_ps(value + v * kLanes);
        }
#pragma GCC unroll 2
        for (int r = 0; r < Rows; ++r) {
            const __m256 weight = _mm256_broadcast_ss(weights[r] + j);
#pragma GCC unroll 8
            for (int v = 0; v < Vectors; ++v) {
                acc[r][v] = _mm256_fmadd_ps(weight, columns[v], acc[r][v]);
            }
        }
    }
#pragma GCC unroll 2
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < Vectors; ++v) {
            _mm256_store_ps(sums[r] + c0 + v * kLanes, acc[r][v]);
        }
    }
}

struct Kernels {
    template <int Rows, int Keys>
    static void scores(const float* const* queries, const float* const* keys, int64_t width, float scale,
                       const float* const* masks, float* const* out, int64_t j0, int64_t valid) {
        static_assert(Rows * Keys == 8);
        __m256 sums[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            sums[i] = _mm256_setzero_ps();
        }
#pragma GCC unroll 2
        for (int64_t d = 0; d < width; d += kLanes) {
#pragma GCC unroll 8
            for (int j = 0; j < Keys; ++j) {
                const __m256 key = _mm256_loadu_ps(keys[j] + d);
#pragma GCC unroll 2
                for (int r = 0; r < Rows; ++r) {
                    sums[r * Keys + j] = _mm256_fmadd_ps(_mm256_loadu_ps(queries[r] + d), key, sums[r * Keys + j]);
                }
            }
        }
        // Lanes r Keys + j: row r, key j.
        const __m256 dots = fold_eight(sums);
        if (valid == Keys) {
            if constexpr (Rows == 1) {
                _mm256_storeu_ps(out[0] + j0,
                                 _mm256_fmadd_ps(dots, _mm256_set1_ps(scale), _mm256_loadu_ps(masks[0] + j0)));
            } else {
                const __m128 s = _mm_set1_ps(scale);
                _mm_storeu_ps(out[0] + j0, _mm_fmadd_ps(_mm256_castps256_ps128(dots), s, _mm_loadu_ps(masks[0] + j0)));
                _mm_storeu_ps(out[1] + j0,
                              _mm_fmadd_ps(_mm256_extractf128_ps(dots, 1), s, _mm_loadu_ps(masks[1] + j0)));
            }
            return;
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, dots);
        for (int r = 0; r < Rows; ++r) {
            for (int64_t j = 0; j < valid; ++j) {
                out[r][j0 + j] = lanes[r * Keys + j] * scale + masks[r][j0 + j];
            }
        }
    }

    static float largest(const float* scores) {
        __m256 m = _mm256_load_ps(scores);
        for (int64_t j = kLanes; j < kCachedAttentionKeyBlock; j += kLanes) {
            m = _mm256_max_ps(m, _mm256_load_ps(scores + j));
        }
        return horizontal_max(m);
    }

    static void scale(float* sums, int64_t width, float factor) {
        const __m256 f = _mm256_set1_ps(factor);
        for (int64_t c = 0; c < width; c += kLanes) {
            _mm256_store_ps(sums + c, _mm256_mul_ps(f, _mm256_load_ps(sums + c)));
        }
    }

    static float weigh(float* scores, float shift) {
        const __m256 s = _mm256_set1_ps(shift);
        __m256 total = _mm256_setzero_ps();
        for (int64_t j = 0; j < kCachedAttentionKeyBlock; j += kLanes) {
            const __m256 weight = softmax_weight(_mm256_sub_ps(_mm256_load_ps(scores + j), s));
            _mm256_store_ps(scores + j, weight);
            total = _mm256_add_ps(total, weight);
        }
        return horizontal_sum(total);
    }

    // Passes of 64 columns for one row, 32 for two (the head width is a multiple of 16).
    template <int Rows>
    static void add_values(float* const* sums, const float* const* weights, const float* const* values, int64_t count,
                           int64_t width) {
        int64_t c0 = 0;
        if constexpr (Rows == 1) {
            for (; c0 + 64 <= width; c0 += 64) {
                add_column_values<1, 8>(sums, weights, values, count, c0);
            }
        }
        for (; c0 + 32 <= width; c0 += 32) {
            add_column_values<Rows, 4>(sums, weights, values, count, c0);
        }
        if (c0 < width) {
            add_column_values<Rows, 2>(sums, weights, values, count, c0);
        }
    }

    static void normalize(float* out, const float* sums, int64_t width, float factor) {
        const __m256 f = _mm256_set1_ps(factor);
        for (int64_t c = 0; c < width; c += kLanes) {
            _mm256_storeu_ps(out + c, _mm256_mul_ps(f, _mm256_load_ps(sums + c)));
        }
    }
};

}  // namespace

void cached_attention_tile(const CachedAttentionProblem& problem, const CachedAttentionTile& tile,
                           const CachedAttentionScratch& scratch) {
    CachedAttentionTileSteps<Kernels>(problem, tile, scratch).run();
}

}  // namespace engine::ggml_ext::detail::avx2
