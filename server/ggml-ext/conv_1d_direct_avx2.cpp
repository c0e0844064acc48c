// The direct convolution's AVX2 block (built with AVX2, FMA and F16C, see CMakeLists.txt): 16 output
// channels in two vectors by up to 6 columns, 12 sums in registers; each tap loads the group's 16 weights
// once (widened from half precision when stored so) and multiplies them with one broadcast input value per
// column.
#include <immintrin.h>

#include "ggml-ext/conv_1d_direct_kernel.h"

namespace engine::ggml_ext::detail::avx2 {
namespace {

inline __m256 load8(const float* p) {
    return _mm256_loadu_ps(p);
}

inline __m256 load8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Taps: the tap count when fixed at compile time, else 0 (see run_block).
template <int Columns, typename Weight, int Taps>
void block_of(const DirectConvBlock& b) {
    const auto* weights = static_cast<const Weight*>(b.weights);
    const float* input = b.input;
    const int64_t column_step = b.input_column_step;
    const int64_t taps = Taps > 0 ? Taps : b.taps;
    for (int64_t first = 0; first < b.channels; first += kPartialChannels) {
        __m256 low[Columns];
        __m256 high[Columns];
#pragma GCC unroll 8
        for (int c = 0; c < Columns; ++c) {
            low[c] = _mm256_setzero_ps();
            high[c] = _mm256_setzero_ps();
        }
        const int64_t end = first + kPartialChannels < b.channels ? first + kPartialChannels : b.channels;
        for (int64_t channel = first; channel < end; ++channel) {
            const Weight* w = weights;
            const float* x = input;
            for (int64_t tap = 0; tap < taps; ++tap) {
                const __m256 w_low = load8(w);
                const __m256 w_high = load8(w + 8);
#pragma GCC unroll 8
                for (int c = 0; c < Columns; ++c) {
                    const __m256 value = _mm256_broadcast_ss(x + c * column_step);
                    low[c] = _mm256_fmadd_ps(w_low, value, low[c]);
                    high[c] = _mm256_fmadd_ps(w_high, value, high[c]);
                }
                w += b.weight_tap_step;
                x += b.input_tap_step;
            }
            weights += b.weight_channel_step;
            input += b.input_channel_step;
        }
#pragma GCC unroll 8
        for (int c = 0; c < Columns; ++c) {
            float* sums = b.sums + c * b.sums_column_step;
            if (first > 0) {
                low[c] = _mm256_add_ps(_mm256_loadu_ps(sums), low[c]);
                high[c] = _mm256_add_ps(_mm256_loadu_ps(sums + 8), high[c]);
            }
            _mm256_storeu_ps(sums, low[c]);
            _mm256_storeu_ps(sums + 8, high[c]);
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

}  // namespace engine::ggml_ext::detail::avx2
