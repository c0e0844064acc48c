// GELU (erf form): constructor and CPU computation (its loop is compiled for each level's vectors, and the
// node runs the level it was built at).
#include "ggml-ext/gelu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/elementwise_node.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

constexpr float kInverseSqrt2 = 0.707106781186547524f;
// Below this e^x is far below the smallest normal float; clamping keeps the power of two a normal number.
constexpr float kLowestExponent = -87.0f;
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 split so that n ln2_hi is exact for the n that occur.
constexpr float kLn2Hi = 0.693145751953125f;
constexpr float kLn2Lo = 1.42860682030941723212e-6f;
// Adding and subtracting 1.5 2^23 rounds a float of magnitude below 2^22 to the nearest integer.
constexpr float kRoundingShift = 12582912.0f;

// e^x for x <= 0: 2^n e^r with x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its Taylor series to r^7.
MELLORIN_FORCE_INLINE float exp_nonpositive(float v) {
    const float x = std::max(v, kLowestExponent);
    const float n = (x * kLog2e + kRoundingShift) - kRoundingShift;
    const float r = (x - n * kLn2Hi) - n * kLn2Lo;
    const float series =
        1.0f +
        r * (1.0f +
             r * (0.5f + r * (1.0f / 6.0f +
                              r * (1.0f / 24.0f + r * (1.0f / 120.0f + r * (1.0f / 720.0f + r * (1.0f / 5040.0f)))))));
    return series * std::bit_cast<float>((static_cast<int32_t>(n) + 127) << 23);
}

MELLORIN_FORCE_INLINE float gelu_value(float v) {
    const float z = std::fabs(v) * kInverseSqrt2;
    const float t = 1.0f / (1.0f + 0.5f * z);
    const float fit =
        -1.26551223f +
        t * (1.00002368f +
             t * (0.37409196f +
                  t * (0.09678418f +
                       t * (-0.18628806f +
                            t * (0.27886807f +
                                 t * (-1.13520398f + t * (1.48851587f + t * (-0.82215223f + t * 0.17087277f))))))));
    const float half_tail = 0.5f * v * (t * exp_nonpositive(std::min(fit - z * z, 0.0f)));
    return v >= 0.0f ? v - half_tail : half_tail;
}

MELLORIN_FORCE_INLINE void gelu_span_body(const float* __restrict in, float* __restrict out, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        out[i] = gelu_value(in[i]);
    }
}

MELLORIN_VECTOR_LEVELS(gelu_span, gelu_span_body)

}  // namespace

namespace detail {

void gelu_erf_fast_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ElementShare share = element_share(ggml_nelements(dst), ith, nth);
    if (share.first < share.end) {
        gelu_span(elementwise_level(dst), static_cast<const float*>(dst->src[0]->data) + share.first,
                  static_cast<float*>(dst->data) + share.first, share.end - share.first);
    }
}

}  // namespace detail

ggml_tensor* ggml_gelu_erf_fast(ggml_context* ctx, ggml_tensor* a) {
    return detail::new_elementwise_node(ctx, a, detail::gelu_erf_fast_compute, added_op_level(AddedOp::gelu_erf_fast));
}

}  // namespace engine::ggml_ext
