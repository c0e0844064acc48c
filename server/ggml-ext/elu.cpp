// ELU: constructor and CPU computation (its loop is compiled for each level's vectors, and the node runs
// the level it was built at).
#include "ggml-ext/elu.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/elementwise_node.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

// Below this e^x - 1 rounds to -1 in float; clamping keeps the power of two a normal number.
constexpr float kLowestExponent = -30.0f;
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 split so that n ln2_hi is exact for the n that occur.
constexpr float kLn2Hi = 0.693145751953125f;
constexpr float kLn2Lo = 1.42860682030941723212e-6f;
// Adding and subtracting 1.5 2^23 rounds a float of magnitude below 2^22 to the nearest integer.
constexpr float kRoundingShift = 12582912.0f;

// e^x - 1 = 2^n (e^r - 1) + (2^n - 1), x = n ln 2 + r, |r| <= ln2 / 2, e^r - 1 by its Taylor series to
// r^7 (truncation below 2e-8 of the result). For n = 0 this is e^r - 1 itself, so small x keep their
// relative precision.
MELLORIN_FORCE_INLINE float elu_value(float v) {
    const float x = std::max(std::min(v, 0.0f), kLowestExponent);
    const float n = (x * kLog2e + kRoundingShift) - kRoundingShift;
    const float r = (x - n * kLn2Hi) - n * kLn2Lo;
    const float series =
        r + r * r *
                (0.5f + r * (1.0f / 6.0f +
                             r * (1.0f / 24.0f + r * (1.0f / 120.0f + r * (1.0f / 720.0f + r * (1.0f / 5040.0f))))));
    const float scale = std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
    const float negative = scale * series + (scale - 1.0f);
    return v < 0.0f ? negative : v;
}

MELLORIN_FORCE_INLINE void elu_span_body(const float* __restrict in, float* __restrict out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        out[i] = elu_value(in[i]);
    }
}

MELLORIN_VECTOR_LEVELS(elu_span, elu_span_body)

}  // namespace

namespace detail {

void elu_fast_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ElementShare share = element_share(ggml_nelements(dst), ith, nth);
    if (share.first < share.end) {
        elu_span(elementwise_level(dst), static_cast<const float*>(dst->src[0]->data) + share.first,
                 static_cast<float*>(dst->data) + share.first, share.end - share.first);
    }
}

}  // namespace detail

ggml_tensor* ggml_elu_fast(ggml_context* ctx, ggml_tensor* a) {
    return detail::new_elementwise_node(ctx, a, detail::elu_fast_compute, added_op_level(AddedOp::elu_fast));
}

bool is_elu_fast_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == detail::elu_fast_compute;
}

}  // namespace engine::ggml_ext
