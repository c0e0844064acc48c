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

// OneTap: a 1x1 convolution or a matrix product, whose channel loop needs no inner loop over taps.
template <int Columns, typename Weight, bool OneTap>
void block_of(const DirectConvBlock& b) {
    const auto* weights = static_cast<const Weight*>(b.weights);
    const float* input = b.input;
    const int64_t column_step = b.input_column_step;
    const int64_t taps = OneTap ? 1 : b.taps;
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

template <typename Weight, bool OneTap>
void block_with(const DirectConvBlock& b) {
    switch (b.columns) {
        case 1:
            return block_of<1, Weight, OneTap>(b);
        case 2:
            return block_of<2, Weight, OneTap>(b);
        case 3:
            return block_of<3, Weight, OneTap>(b);
        case 4:
            return block_of<4, Weight, OneTap>(b);
        case 5:
            return block_of<5, Weight, OneTap>(b);
        case 6:
            return block_of<6, Weight, OneTap>(b);
        case 7:
            return block_of<7, Weight, OneTap>(b);
        case 8:
            return block_of<8, Weight, OneTap>(b);
        case 9:
            return block_of<9, Weight, OneTap>(b);
        case 10:
            return block_of<10, Weight, OneTap>(b);
        case 11:
            return block_of<11, Weight, OneTap>(b);
        default:
            return block_of<kColumns, Weight, OneTap>(b);
    }
}

template <typename Weight>
void block_any(const DirectConvBlock& b) {
    if (b.taps == 1) {
        return block_with<Weight, true>(b);
    }
    block_with<Weight, false>(b);
}

}  // namespace

void direct_conv_block_f32(const DirectConvBlock& block) {
    block_any<float>(block);
}

void direct_conv_block_f16(const DirectConvBlock& block) {
    block_any<uint16_t>(block);
}

}  // namespace engine::ggml_ext::detail::avx512
