// LAYER_NORM: constructor and CPU computation (its loops are compiled for each level's vectors, and the
// node runs the level it was built at).
#include "ggml-ext/layer_norm.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

// Normalizes each row of a matrix to zero mean and unit variance, then applies a weight and a bias
// per column. The constructor checks the shapes, makes a custom ggml node, and stores epsilon and
// the chosen instruction-set level in its parameter words. At run time each thread reads those
// words back, derives its own range of rows from its index, and makes three passes over each row:
// mean, variance, output. Threads share no mutable state, since their row ranges do not overlap.
enum ParamWord { kEpsilon = 0, kLevel = 1, kParamCount = 2 };

constexpr int64_t kLanes = 16;

// Sums in 16 running float sums, so that the loops vectorize.
MELLORIN_FORCE_INLINE float lane_sum(const float* values, int64_t width) {
    // Float addition is not associative, so a compiler keeping strict order cannot split one
    // running sum across a vector; separate lanes make that split explicit.
    float lanes[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= width; i += kLanes) {
        for (int64_t k = 0; k < kLanes; ++k) {
            lanes[k] += values[i + k];
        }
    }
    float sum = 0.0f;
    // The tail takes what full groups of 16 leave: for width 35 the lanes cover values 0 to 31 and
    // this loop 32 to 34. A width below 16 is summed here entirely.
    for (; i < width; ++i) {
        sum += values[i];
    }
    for (const float lane : lanes) {
        sum += lane;
    }
    return sum;
}

// Second pass over the row: it needs the finished mean from lane_sum and uses the same lanes and
// tail.
MELLORIN_FORCE_INLINE float lane_sum_of_squares(const float* values, int64_t width, float mean) {
    float lanes[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= width; i += kLanes) {
        for (int64_t k = 0; k < kLanes; ++k) {
            const float centred = values[i + k] - mean;
            lanes[k] += centred * centred;
        }
    }
    float sum = 0.0f;
    for (; i < width; ++i) {
        sum += (values[i] - mean) * (values[i] - mean);
    }
    for (const float lane : lanes) {
        sum += lane;
    }
    return sum;
}

// Rows [first, end).
MELLORIN_FORCE_INLINE void normalize_rows_body(const char* x, size_t x_stride, const float* w, const float* b,
                                               int64_t width, float eps, int64_t first, int64_t end, char* out,
                                               size_t out_stride) {
    for (int64_t t = first; t < end; ++t) {
        const float* __restrict row = reinterpret_cast<const float*>(x + static_cast<size_t>(t) * x_stride);
        float* __restrict target = reinterpret_cast<float*>(out + static_cast<size_t>(t) * out_stride);
        const float mean = lane_sum(row, width) / static_cast<float>(width);
        const float variance = lane_sum_of_squares(row, width, mean) / static_cast<float>(width);
        // Epsilon keeps the root above zero for a constant row, whose variance is 0. The variance
        // divides by width, not width - 1: row [1, 3] has mean 2 and variance 1, so with a
        // negligible epsilon it becomes [-1, 1] before w and b.
        const float scale = 1.0f / std::sqrt(variance + eps);
        for (int64_t i = 0; i < width; ++i) {
            target[i] = (row[i] - mean) * scale * w[i] + b[i];
        }
    }
}

MELLORIN_VECTOR_LEVELS(normalize_rows, normalize_rows_body)

}  // namespace

namespace detail {

void layer_norm_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    float eps;
    const int32_t eps_word = param_word(dst, kEpsilon);
    std::memcpy(&eps, &eps_word, sizeof(eps));
    const int64_t rows = x->ne[1];
    // Multiplying before dividing makes neighbouring shares meet exactly: 10 rows over 4 threads
    // give [0, 2), [2, 5), [5, 7) and [7, 10).
    normalize_rows(static_cast<CpuLevel>(param_word(dst, kLevel)), static_cast<const char*>(x->data), x->nb[1],
                   static_cast<const float*>(dst->src[1]->data), static_cast<const float*>(dst->src[2]->data), x->ne[0],
                   eps, rows * ith / nth, rows * (ith + 1) / nth, static_cast<char*>(dst->data), dst->nb[1]);
}

}  // namespace detail

ggml_tensor* ggml_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    // Only the values within a row must be adjacent; rows may lie apart, because the computation
    // steps by nb[1].
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_matrix(x) && x->nb[0] == sizeof(float));
    for (const ggml_tensor* parameter : {w, b}) {
        GGML_ASSERT(parameter->type == GGML_TYPE_F32 && ggml_is_contiguous(parameter) &&
                    ggml_nelements(parameter) == x->ne[0]);
    }
    ggml_tensor* sources[3] = {x, w, b};
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, sources, 3,
                                         detail::layer_norm_compute, GGML_N_TASKS_MAX, nullptr);
    // The float's bits travel in an integer word and are copied back unchanged; a numeric
    // conversion would turn 1e-5 into 0.
    int32_t eps_word;
    std::memcpy(&eps_word, &eps, sizeof(eps_word));
    const int32_t words[kParamCount] = {eps_word, static_cast<int32_t>(added_op_level(AddedOp::layer_norm))};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

}  // namespace engine::ggml_ext
