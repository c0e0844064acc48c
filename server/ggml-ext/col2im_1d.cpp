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

// Thread ith of nth sums the output channels o = ith, ith + nth, ...: each output row has one writer.
void col2im_1d_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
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

}  // namespace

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
        ggml_custom_4d(ctx, a->type, ne[0], ne[1], 1, 1, &a, 1, col2im_1d_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {s0, oc, p0};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

bool is_col2im_1d_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == col2im_1d_compute;
}

}  // namespace engine::ggml_ext
