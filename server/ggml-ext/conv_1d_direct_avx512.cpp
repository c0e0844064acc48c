// The direct convolution's AVX-512 block (built with AVX-512 F, see CMakeLists.txt): the AVX2 block's
// steps with the group's 16 output channels in one vector, so that twice the columns (12 sums) fit in the
// registers.
#include <immintrin.h>

#include "ggml-ext/conv_1d_direct_kernel.h"

namespace engine::ggml_ext::detail::avx512 {
namespace {

inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}

inline __m512 load16(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Taps: the tap count when fixed at compile time, else 0 (see run_block).
template <int Columns, typename Weight, int Taps>
void block_of(const DirectConvBlock& b) {
    const auto* weights = static_cast<const Weight*>(b.weights);
    const float* input = b.input;
    const int64_t column_step = b.input_column_step;
    const int64_t taps = Taps > 0 ? Taps : b.taps;
    for (int64_t first = 0; first < b.channels; first += kPartialChannels) {
        __m512 sums[Columns];
#pragma GCC unroll 16
        for (int c = 0; c < Columns; ++c) {
            sums[c] = _mm512_setzero_ps();
        }
        const int64_t end = first + kPartialChannels < b.channels ? first + kPartialChannels : b.channels;
        for (int64_t channel = first; channel < end; ++channel) {
            const Weight* w = weights;
            const float* x = input;
            for (int64_t tap = 0; tap < taps; ++tap) {
                const __m512 w_all = load16(w);
#pragma GCC unroll 16
                for (int c = 0; c < Columns; ++c) {
                    sums[c] = _mm512_fmadd_ps(w_all, _mm512_set1_ps(x[c * column_step]), sums[c]);
                }
                w += b.weight_tap_step;
                x += b.input_tap_step;
            }
            weights += b.weight_channel_step;
            input += b.input_channel_step;
        }
#pragma GCC unroll 16
        for (int c = 0; c < Columns; ++c) {
            float* total = b.sums + c * b.sums_column_step;
            if (first > 0) {
                sums[c] = _mm512_add_ps(_mm512_loadu_ps(total), sums[c]);
            }
            _mm512_storeu_ps(total, sums[c]);
        }
    }
}

template <typename Weight>
struct Blocks {
    template <int Columns, int Taps>
    static void block(const DirectConvBlock& b) {
        block_of<Columns, Weight, Taps>(b);
    }
};

}  // namespace

void direct_conv_block_f32(const DirectConvBlock& block) {
    run_block<Blocks<float>, kColumns>(block);
}

void direct_conv_block_f16(const DirectConvBlock& block) {
    run_block<Blocks<uint16_t>, kColumns>(block);
}

}  // namespace engine::ggml_ext::detail::avx512
