// COL2IM_1D: constructor and CPU computation.
#include "ggml-ext/col2im_1d.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

enum ParamWord { kStride = 0, kOutChannels = 1, kPadding = 2, kParamCount = 3 };

float load(const ggml_tensor* a, const char* row, int64_t i) {
    if (a->type == GGML_TYPE_F16) {
        return ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(row + i * a->nb[0]));
    }
    return *reinterpret_cast<const float*>(row + i * a->nb[0]);
}

// F32 columns and result: thread ith of nth owns one contiguous block of output channels and walks the
// column rows front to back once, adding each row's taps of its channels into their output rows, so
// every column row is read in whole cache lines instead of once per channel. Each output value gets
// its terms in the order of the generic loop below (rising t), so both give the same sums.
void col2im_1d_f32(ggml_tensor* dst, int ith, int nth) {
    const ggml_tensor* a = dst->src[0];
    const int64_t s0 = param_word(dst, kStride);
    const int64_t oc = param_word(dst, kOutChannels);
    const int64_t p0 = param_word(dst, kPadding);
    const int64_t k_taps = a->ne[0] / oc;
    const int64_t l_frames = a->ne[1];
    const int64_t l_out = dst->ne[0];
    const int64_t o_begin = oc * ith / nth;
    const int64_t o_end = oc * (ith + 1) / nth;
    for (int64_t o = o_begin; o < o_end; ++o) {
        std::fill_n(reinterpret_cast<float*>(static_cast<char*>(dst->data) + o * dst->nb[1]), l_out, 0.0f);
    }
    for (int64_t t = 0; t < l_frames; ++t) {
        const int64_t base = t * s0 - p0;
        const int64_t kb = std::clamp<int64_t>(-base, 0, k_taps);
        const int64_t ke = std::clamp<int64_t>(l_out - base, kb, k_taps);
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + t * a->nb[1]);
        for (int64_t o = o_begin; o < o_end; ++o) {
            float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + o * dst->nb[1]) + base;
            const float* taps = row + o * k_taps;
            for (int64_t k = kb; k < ke; ++k) {
                out[k] += taps[k];
            }
        }
    }
}

}  // namespace

namespace detail {

// Other types: thread ith of nth sums the output channels o = ith, ith + nth, ...: each output row has
// one writer.
void col2im_1d_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    if (a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float)) {
        col2im_1d_f32(dst, ith, nth);
        return;
    }
    const int64_t s0 = param_word(dst, kStride);
    const int64_t oc = param_word(dst, kOutChannels);
    const int64_t p0 = param_word(dst, kPadding);
    const int64_t k_taps = a->ne[0] / oc;
    const int64_t l_frames = a->ne[1];
    const int64_t l_out = dst->ne[0];
    std::vector<float> sums(static_cast<size_t>(l_out));
    for (int64_t o = ith; o < oc; o += nth) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (int64_t t = 0; t < l_frames; ++t) {
            const char* row = static_cast<const char*>(a->data) + t * a->nb[1];
            for (int64_t k = 0; k < k_taps; ++k) {
                const int64_t n = t * s0 + k - p0;
                if (n >= 0 && n < l_out) {
                    sums[n] += load(a, row, o * k_taps + k);
                }
            }
        }
        char* out = static_cast<char*>(dst->data) + o * dst->nb[1];
        if (dst->type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(sums.data(), reinterpret_cast<ggml_fp16_t*>(out), l_out);
        } else {
            std::copy(sums.begin(), sums.end(), reinterpret_cast<float*>(out));
        }
    }
}

// The streaming form: thread ith of nth owns a block of output channels, as in col2im_1d_f32; sums go
// straight into the head and tail matrices, then the bias and the carry are applied in the order the
// separate nodes applied them.
void col2im_1d_stream_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* carry = dst->src[1];
    const ggml_tensor* bias = dst->src[2];
    const int64_t s0 = param_word(dst, kStride);
    const int64_t oc = param_word(dst, kOutChannels);
    const int64_t k_taps = a->ne[0] / oc;
    const int64_t l_frames = a->ne[1];
    const int64_t kept = l_frames * s0;
    const int64_t carried = k_taps - s0;
    float* head = static_cast<float*>(dst->data);
    float* tail = head + oc * kept;
    const int64_t o_begin = oc * ith / nth;
    const int64_t o_end = oc * (ith + 1) / nth;
    std::fill(head + o_begin * kept, head + o_end * kept, 0.0f);
    std::fill(tail + o_begin * carried, tail + o_end * carried, 0.0f);
    for (int64_t t = 0; t < l_frames; ++t) {
        const int64_t base = t * s0;
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + t * a->nb[1]);
        // Taps [0, split) land in the head, the rest in the tail (only the last rows reach it).
        const int64_t split = std::clamp<int64_t>(kept - base, 0, k_taps);
        for (int64_t o = o_begin; o < o_end; ++o) {
            const float* taps = row + o * k_taps;
            float* out = head + o * kept + base;
            for (int64_t k = 0; k < split; ++k) {
                out[k] += taps[k];
            }
            float* rest = tail + o * carried + (base + split - kept);
            for (int64_t k = split; k < k_taps; ++k) {
                rest[k - split] += taps[k];
            }
        }
    }
    for (int64_t o = o_begin; o < o_end; ++o) {
        const float b = bias != nullptr ? static_cast<const float*>(bias->data)[o] : 0.0f;
        const auto* previous = reinterpret_cast<const float*>(static_cast<const char*>(carry->data) + o * carry->nb[1]);
        float* out = head + o * kept;
        for (int64_t n = 0; n < kept; ++n) {
            out[n] += b;
        }
        for (int64_t n = 0; n < carried; ++n) {
            out[n] += previous[n];
        }
        float* next = tail + o * carried;
        for (int64_t n = 0; n < carried; ++n) {
            next[n] = (next[n] + b) - b;
        }
    }
}

}  // namespace detail

ggml_tensor* ggml_col2im_1d_stream(ggml_context* ctx, ggml_tensor* a, ggml_tensor* carry, ggml_tensor* bias, int s0,
                                   int oc) {
    GGML_ASSERT(ggml_is_matrix(a) && a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float));
    GGML_ASSERT(s0 > 0 && oc > 0 && a->ne[0] % oc == 0);
    const int64_t k_taps = a->ne[0] / oc;
    const int64_t kept = a->ne[1] * s0;
    const int64_t carried = k_taps - s0;
    GGML_ASSERT(carried > 0 && carried <= kept);
    GGML_ASSERT(carry->type == GGML_TYPE_F32 && carry->ne[0] == carried && carry->ne[1] == oc &&
                ggml_nelements(carry) == carried * oc && carry->nb[0] == sizeof(float));
    GGML_ASSERT(bias == nullptr ||
                (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == oc));
    ggml_tensor* sources[3] = {a, carry, bias};
    ggml_tensor* result =
        ggml_custom_4d(ctx, GGML_TYPE_F32, oc * (kept + carried), 1, 1, 1, sources, bias != nullptr ? 3 : 2,
                       detail::col2im_1d_stream_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {s0, oc, 0};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

ggml_tensor* ggml_col2im_1d(ggml_context* ctx, ggml_tensor* a, int s0, int oc, int p0) {
    GGML_ASSERT(ggml_is_matrix(a));
    GGML_ASSERT(s0 > 0);
    GGML_ASSERT(oc > 0);
    GGML_ASSERT(a->ne[0] % oc == 0);
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16);
    const int64_t k_taps = a->ne[0] / oc;
    const int64_t ne[2] = {k_taps + int64_t{s0} * (a->ne[1] - 1) - 2 * int64_t{p0}, oc};
    GGML_ASSERT(ne[0] > 0);
    ggml_tensor* result =
        ggml_custom_4d(ctx, a->type, ne[0], ne[1], 1, 1, &a, 1, detail::col2im_1d_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {s0, oc, p0};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

bool is_col2im_1d_node(const ggml_tensor* node) {
    const ggml_custom_op_t function = detail::custom_function_of(node);
    return function == detail::col2im_1d_compute || function == detail::col2im_1d_stream_compute;
}

}  // namespace engine::ggml_ext
