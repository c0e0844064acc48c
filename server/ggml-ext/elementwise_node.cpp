// The elementwise operators' node and work split.
#include "ggml-ext/elementwise_node.h"

#include <algorithm>

#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext::detail {
namespace {

// Builds a one-input custom node that carries its vector level, and divides its elements among the
// threads.
enum ParamWord { kLevel = 0, kParamCount = 1 };

constexpr int64_t kFloatsPerCacheLine = 16;

}  // namespace

ggml_tensor* new_elementwise_node(ggml_context* ctx, ggml_tensor* a, ggml_custom_op_t compute, CpuLevel level) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 && ggml_is_contiguous(a));
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], &a, 1, compute,
                                         GGML_N_TASKS_MAX, nullptr);
    // Written after ggml_custom_4d has made the node, for elementwise_level to read back at
    // compute time.
    const int32_t words[kParamCount] = {static_cast<int32_t>(level)};
    set_param_words(result, words, kParamCount);
    return result;
}

CpuLevel elementwise_level(const ggml_tensor* node) {
    return static_cast<CpuLevel>(param_word(node, kLevel));
}

// The rounded-up share grows to a multiple of 16 floats: 40 elements on 4 threads give 10, then
// 16, so the shares are [0, 16), [16, 32), [32, 40) and [40, 40). Clamping both ends to count
// leaves the last one empty.
ElementShare element_share(int64_t count, int ith, int nth) {
    const int64_t per_task =
        ((count + nth - 1) / nth + kFloatsPerCacheLine - 1) / kFloatsPerCacheLine * kFloatsPerCacheLine;
    const int64_t first = std::min(count, per_task * ith);
    return {first, std::min(count, first + per_task)};
}

}  // namespace engine::ggml_ext::detail
