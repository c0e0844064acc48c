// FSMN_MEMORY: constructor and CPU computation (its loop is compiled for each level's vectors, and the
// node runs the level it was built at).
#include "ggml-ext/fsmn_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

// Eight channels as one vector (split into narrower ones where the level has none this wide).
using Floats8 = float __attribute__((vector_size(32)));

// Channels filtered together: their sums stay in vector registers through all the taps, so each output
// value is stored once rather than once per tap.
constexpr int kVectorsPerBlock = 4;
constexpr int64_t kChannelBlock = 8 * kVectorsPerBlock;

// target = own + sum over taps [tap_begin, tap_end) of tap * source for channels [ch0, ch0 + 32), the taps
// in increasing order (as ggml's convolution adds them).
MELLORIN_FORCE_INLINE void filter_channel_block(const char* v, size_t v_stride, const float* w, int64_t channels,
                                                int64_t first_source, int64_t tap_begin, int64_t tap_end, int64_t ch0,
                                                const float* own, float* target) {
    Floats8 sums[kVectorsPerBlock];
#pragma GCC unroll 4
    for (int k = 0; k < kVectorsPerBlock; ++k) {
        std::memcpy(&sums[k], own + ch0 + 8 * k, sizeof(Floats8));
    }
    for (int64_t i = tap_begin; i < tap_end; ++i) {
        const float* source = reinterpret_cast<const float*>(v + static_cast<size_t>(first_source + i) * v_stride);
        const float* tap = w + i * channels;
#pragma GCC unroll 4
        for (int k = 0; k < kVectorsPerBlock; ++k) {
            Floats8 coefficients;
            Floats8 values;
            std::memcpy(&coefficients, tap + ch0 + 8 * k, sizeof(Floats8));
            std::memcpy(&values, source + ch0 + 8 * k, sizeof(Floats8));
            sums[k] += coefficients * values;
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < kVectorsPerBlock; ++k) {
        std::memcpy(target + ch0 + 8 * k, &sums[k], sizeof(Floats8));
    }
}

// out = v + sum of the taps that fall inside the sequence, for time steps [first, end).
MELLORIN_FORCE_INLINE void filter_steps_body(const char* v, size_t v_stride, const float* w, int64_t channels,
                                             int64_t taps, int64_t steps, int64_t first, int64_t end, char* out,
                                             size_t out_stride) {
    const int64_t half = (taps - 1) / 2;
    for (int64_t t = first; t < end; ++t) {
        float* target = reinterpret_cast<float*>(out + static_cast<size_t>(t) * out_stride);
        const float* own = reinterpret_cast<const float*>(v + static_cast<size_t>(t) * v_stride);
        const int64_t tap_begin = std::max<int64_t>(0, half - t);
        const int64_t tap_end = std::min<int64_t>(taps, steps - t + half);
        int64_t ch0 = 0;
        for (; ch0 + kChannelBlock <= channels; ch0 += kChannelBlock) {
            filter_channel_block(v, v_stride, w, channels, t - half, tap_begin, tap_end, ch0, own, target);
        }
        // The last channels one at a time.
        for (; ch0 < channels; ++ch0) {
            float sum = own[ch0];
            for (int64_t i = tap_begin; i < tap_end; ++i) {
                sum += w[i * channels + ch0] *
                       reinterpret_cast<const float*>(v + static_cast<size_t>(t - half + i) * v_stride)[ch0];
            }
            target[ch0] = sum;
        }
    }
}

MELLORIN_VECTOR_LEVELS(filter_steps, filter_steps_body)

enum ParamWord { kLevel = 0, kParamCount = 1 };

}  // namespace

namespace detail {

void fsmn_memory_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const int64_t steps = v->ne[1];
    filter_steps(static_cast<CpuLevel>(detail::param_word(dst, kLevel)), static_cast<const char*>(v->data), v->nb[1],
                 static_cast<const float*>(w->data), v->ne[0], w->ne[1], steps, steps * ith / nth,
                 steps * (ith + 1) / nth, static_cast<char*>(dst->data), dst->nb[1]);
}

}  // namespace detail

ggml_tensor* ggml_fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w) {
    GGML_ASSERT(v->type == GGML_TYPE_F32 && ggml_is_matrix(v) && v->nb[0] == sizeof(float));
    GGML_ASSERT(w->type == GGML_TYPE_F32 && ggml_is_matrix(w) && ggml_is_contiguous(w));
    GGML_ASSERT(w->ne[0] == v->ne[0] && w->ne[1] % 2 == 1);
    ggml_tensor* sources[2] = {v, w};
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], v->ne[1], 1, 1, sources, 2,
                                         detail::fsmn_memory_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {static_cast<int32_t>(added_op_level(AddedOp::fsmn_memory))};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

}  // namespace engine::ggml_ext
