// PACKED_ATTENTION: constructor and the work split of its CPU computation.
#include "ggml-ext/packed_attention.h"

#include <algorithm>
#include <cstring>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/cpu_kernels.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/packed_attention_kernel.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

enum ParamWord { kHeads = 0, kScale = 1, kLevel = 2, kParamCount = 3 };

}  // namespace

namespace detail {

// Thread ith of nth takes an equal share of all (head, query row) pairs, heads one after another, so the
// shares stay even whatever the thread count (the worker rule may grant any count). A thread prepares
// (transposes and copies) the keys and values of each head its share touches: with more threads than
// heads, of one or two heads.
void packed_attention_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* qkv = dst->src[0];
    const int64_t heads = param_word(dst, kHeads);
    float scale;
    const int32_t scale_word = param_word(dst, kScale);
    std::memcpy(&scale, &scale_word, sizeof(scale));
    const int64_t c = dst->ne[0];
    const int64_t positions = dst->ne[1];
    const auto rows = static_cast<CpuLevel>(param_word(dst, kLevel)) == CpuLevel::avx512
                          ? detail::avx512::packed_attention_rows
                          : detail::avx2::packed_attention_rows;
    const int64_t pairs = heads * positions;
    const int64_t share_begin = pairs * ith / nth;
    const int64_t share_end = pairs * (ith + 1) / nth;
    for (int64_t head = share_begin / positions; head < heads && head * positions < share_end; ++head) {
        const int64_t first = std::max(share_begin, head * positions) - head * positions;
        const int64_t end = std::min(share_end, (head + 1) * positions) - head * positions;
        if (first < end) {
            rows(static_cast<const char*>(qkv->data), qkv->nb[1], c, positions, head, c / heads, scale, first, end,
                 static_cast<char*>(dst->data), dst->nb[1]);
        }
    }
}

}  // namespace detail

bool packed_attention_supported() {
    return added_op_enabled(AddedOp::packed_attention);
}

CpuLevel packed_attention_level() {
    return added_op_level(AddedOp::packed_attention);
}

ggml_tensor* ggml_packed_attention(ggml_context* ctx, ggml_tensor* qkv, int heads, float scale) {
    GGML_ASSERT(qkv->type == GGML_TYPE_F32 && ggml_is_matrix(qkv) && qkv->nb[0] == sizeof(float));
    GGML_ASSERT(heads > 0 && qkv->ne[0] % (3 * heads) == 0);
    const int64_t c = qkv->ne[0] / 3;
    GGML_ASSERT((c / heads) % 64 == 0);
    const CpuLevel level = packed_attention_level();
    GGML_ASSERT(level != CpuLevel::scalar && "packed_attention_supported()");
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, c, qkv->ne[1], 1, 1, &qkv, 1,
                                         detail::packed_attention_compute, GGML_N_TASKS_MAX, nullptr);
    int32_t scale_word;
    std::memcpy(&scale_word, &scale, sizeof(scale_word));
    const int32_t words[kParamCount] = {heads, scale_word, static_cast<int32_t>(level)};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

}  // namespace engine::ggml_ext
