#include "ggml-ext/cached_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

constexpr float kMasked = -std::numeric_limits<float>::infinity();

// mask(t, k) for query row t and key k.
using MaskRule = std::function<float(int64_t t, int64_t k)>;

struct CachedCase {
    std::string label;
    int64_t queries;   // T
    int64_t heads;     // H
    int64_t width;     // D
    int64_t cached;    // attended rows of the cache
    int64_t capacity;  // rows the cache tensor holds (>= cached)
    int64_t appended;  // rows after the cache
    MaskRule mask;
    int threads;
    bool head_major = false;  // the cache holds each head's rows together, not each row's heads
};

// The step of a cache filled up to `valid` rows behind a mask of -inf, as a generation step sees it.
MaskRule filled_up_to(int64_t valid) {
    return [valid](int64_t, int64_t k) { return k < valid ? 0.0f : kMasked; };
}

// A sliding window over `past` cached rows followed by the rows of the chunk: query t (key past + t)
// sees the `window` keys up to itself.
MaskRule sliding_window(int64_t past, int64_t window) {
    return [past, window](int64_t t, int64_t k) { return k <= past + t && k > past + t - window ? 0.0f : kMasked; };
}

// A prompt of `steps` rows after a prefix of `prefix` rows; the rows behind the prompt (padding) see
// only themselves.
MaskRule prompt(int64_t prefix, int64_t steps) {
    return [prefix, steps](int64_t t, int64_t k) {
        if (t >= steps) {
            return k == prefix + t ? 0.0f : kMasked;
        }
        return k < prefix || (k >= prefix && k <= prefix + t) ? 0.0f : kMasked;
    };
}

// Holes, finite biases and a row that attends nothing.
MaskRule uneven(int64_t keys) {
    return [keys](int64_t t, int64_t k) {
        if (t == 2) {
            return kMasked;
        }
        if ((k + t) % 5 == 0 || k == keys - 1) {
            return kMasked;
        }
        return -0.1f * static_cast<float>((k * 7 + t) % 11);
    };
}

// Floats from one cache row to the next, and from one head to the next: rows are padded by 16 floats (the
// views then have wider strides than their heads), the whole head by 16 rows when head-major.
int64_t row_floats(const CachedCase& c) {
    return c.head_major ? c.width : c.heads * c.width + 16;
}
int64_t head_floats(const CachedCase& c) {
    return c.head_major ? (c.capacity + 16) * c.width : c.width;
}

// softmax(scale q . k + mask) v in double precision, straight from the definition.
std::vector<float> reference(const CachedCase& c, const std::vector<float>& q, const std::vector<float>& cache_k,
                             const std::vector<float>& cache_v, const std::vector<float>& new_k,
                             const std::vector<float>& new_v, float scale) {
    const int64_t d = c.width;
    const int64_t keys = c.cached + c.appended;
    std::vector<float> out(static_cast<size_t>(c.queries * c.heads * d), 0.0f);
    const auto at = [&](const std::vector<float>& cached, const std::vector<float>& appended, int64_t k, int64_t h) {
        return k < c.cached ? &cached[k * row_floats(c) + h * head_floats(c)]
                            : &appended[((k - c.cached) * c.heads + h) * d];
    };
    const auto key_at = [&](int64_t k, int64_t h) { return at(cache_k, new_k, k, h); };
    const auto value_at = [&](int64_t k, int64_t h) { return at(cache_v, new_v, k, h); };
    for (int64_t t = 0; t < c.queries; ++t) {
        for (int64_t h = 0; h < c.heads; ++h) {
            std::vector<double> scores(static_cast<size_t>(keys));
            double largest = -INFINITY;
            for (int64_t k = 0; k < keys; ++k) {
                double dot = 0.0;
                for (int64_t j = 0; j < d; ++j) {
                    dot += static_cast<double>(q[(t * c.heads + h) * d + j]) * key_at(k, h)[j];
                }
                scores[k] = dot * scale + c.mask(t, k);
                largest = std::max(largest, scores[k]);
            }
            if (largest == -INFINITY) {
                continue;
            }
            double total = 0.0;
            std::vector<double> sums(static_cast<size_t>(d), 0.0);
            for (int64_t k = 0; k < keys; ++k) {
                const double weight = std::exp(scores[k] - largest);
                total += weight;
                for (int64_t j = 0; j < d; ++j) {
                    sums[j] += weight * value_at(k, h)[j];
                }
            }
            for (int64_t j = 0; j < d; ++j) {
                out[(t * c.heads + h) * d + j] = static_cast<float>(sums[j] / total);
            }
        }
    }
    return out;
}

// A generation step over a partly filled cache (position-major and head-major), a windowed chunk after
// its past (the decoder's transformer), a prompt after a voice prefix with padding rows, a mask with
// holes, biases and a row that attends nothing; head widths that take every pass of the weighted sums
// (16, 48, 64, 128), key counts off the block of 32, more threads than (row, head) pairs, tiles cut
// mid-row between threads, and caches viewed with strides wider than their contents. Every case's keys
// grow along the positions, so that later blocks hold larger scores and the online softmax must rescale
// its sums.
TEST(CachedAttention, matches_the_softmax_of_its_definition) {
    const std::vector<CachedCase> cases = {
        {"generation step", 1, 4, 64, 100, 128, 0, filled_up_to(77), 2},
        {"generation step over a head-major cache", 1, 4, 64, 100, 128, 0, filled_up_to(77), 2, true},
        {"tile of rows over a head-major cache", 11, 3, 32, 50, 64, 11, sliding_window(50, 40), 2, true},
        {"one step, more threads than heads", 1, 2, 64, 40, 40, 0, filled_up_to(40), 8},
        {"windowed chunk after its past", 20, 2, 16, 30, 30, 20, sliding_window(30, 25), 3},
        {"chunk without past", 13, 3, 48, 0, 0, 13, sliding_window(0, 6), 2},
        {"prompt after a prefix", 7, 2, 128, 9, 12, 7, prompt(9, 5), 3},
        {"holes, biases and an empty row", 5, 3, 64, 41, 41, 6, uneven(47), 4},
    };
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, cached_attention_level, [&](CpuLevel) {
        for (const CachedCase& c : cases) {
            test::OpGraph graph;
            const int64_t d = c.width;
            const int64_t keys = c.cached + c.appended;
            const int64_t cache_floats = std::max<int64_t>(c.capacity, 1) * (c.heads * d + 16) + 16 * c.heads * d;
            std::vector<float> q = test::random_values(static_cast<size_t>(c.queries * c.heads * d), 3);
            for (float& v : q) v = 2.0f * v + 1.0f;
            std::vector<float> cache_k = test::random_values(static_cast<size_t>(cache_floats), 5);
            for (int64_t k = 0; k < c.capacity; ++k) {
                for (int64_t h = 0; h < c.heads; ++h) {
                    for (int64_t j = 0; j < d; ++j) {
                        cache_k[k * row_floats(c) + h * head_floats(c) + j] += 0.02f * static_cast<float>(k);
                    }
                }
            }
            const std::vector<float> cache_v = test::random_values(static_cast<size_t>(cache_floats), 7);
            std::vector<float> new_k = test::random_values(static_cast<size_t>(c.appended * c.heads * d), 11);
            for (size_t i = 0; i < new_k.size(); ++i) {
                new_k[i] += 0.02f * static_cast<float>(c.cached + static_cast<int64_t>(i) / (c.heads * d));
            }
            const std::vector<float> new_v = test::random_values(static_cast<size_t>(c.appended * c.heads * d), 13);
            std::vector<float> mask(static_cast<size_t>(c.queries * keys));
            for (int64_t t = 0; t < c.queries; ++t) {
                for (int64_t k = 0; k < keys; ++k) {
                    mask[t * keys + k] = c.mask(t, k);
                }
            }

            ggml_context* ctx = graph.ctx();
            ggml_tensor* queries = graph.input(GGML_TYPE_F32, {d, c.heads, c.queries}, q);
            AttentionKeyRows cached;
            if (c.cached > 0) {
                ggml_tensor* k_rows = graph.input(GGML_TYPE_F32, {cache_floats}, cache_k);
                ggml_tensor* v_rows = graph.input(GGML_TYPE_F32, {cache_floats}, cache_v);
                const size_t head_stride = static_cast<size_t>(head_floats(c)) * sizeof(float);
                const size_t row_stride = static_cast<size_t>(row_floats(c)) * sizeof(float);
                cached = {ggml_view_3d(ctx, k_rows, d, c.heads, c.capacity, head_stride, row_stride, 0),
                          ggml_view_3d(ctx, v_rows, d, c.heads, c.capacity, head_stride, row_stride, 0), c.cached};
            }
            AttentionKeyRows appended;
            if (c.appended > 0) {
                appended = {graph.input(GGML_TYPE_F32, {d, c.heads, c.appended}, new_k),
                            graph.input(GGML_TYPE_F32, {d, c.heads, c.appended}, new_v), c.appended};
            }
            ggml_tensor* mask_tensor = graph.input(GGML_TYPE_F32, {keys, c.queries}, mask);
            const float scale = 1.0f / std::sqrt(static_cast<float>(d));
            ggml_tensor* out = ggml_cached_attention(ctx, queries, cached, appended, mask_tensor, scale);
            EXPECT_EQ(added_op_of(out), AddedOp::cached_attention) << c.label;
            ASSERT_TRUE(graph.compute({out}, c.threads)) << c.label;
            test::expect_all_near(test::OpGraph::read(out), reference(c, q, cache_k, cache_v, new_k, new_v, scale),
                                  2e-5, c.label);
        }
    });
}

}  // namespace
}  // namespace engine::ggml_ext
