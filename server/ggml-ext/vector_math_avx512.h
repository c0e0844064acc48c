// AVX-512 F helpers that the attention kernels share; include only from sources built with it (see
// CMakeLists.txt).
#pragma once

#include <immintrin.h>

#include <initializer_list>

namespace engine::ggml_ext::detail::avx512 {

// exp(x) for x <= 0 (below -87 it flushes towards 0): 2^k exp(r) with k = round(x / ln 2) and
// |r| <= ln 2 / 2, exp(r) by its Taylor series to r^7 (relative error below 2e-7).
inline __m512 exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x);  // ln 2 in two parts
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    for (const float coefficient : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f}) {
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(coefficient));
    }
    return _mm512_scalef_ps(p, k);
}

}  // namespace engine::ggml_ext::detail::avx512
