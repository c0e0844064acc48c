// INT8_MUL_MAT's AVX2 kernels (built with AVX2 and FMA, see CMakeLists.txt).
//
// AVX2 has no instruction that multiplies signed bytes by signed bytes: vpmaddubsw takes one side
// unsigned and adds pairs into saturating 16-bit sums, vpmaddwd multiplies 16-bit numbers and adds pairs
// into 32-bit sums. Columns of inputs that all lie in [0, 127] (as after a ReLU) are the unsigned side of
// vpmaddubsw as they are: a pair sum lies within 2 x 127 x -128 = -32512 and 2 x 127 x 127, so nothing
// saturates, and 32 multiply-adds cost one vpmaddubsw and the vpmaddwd that widens its sums. Other
// columns go through vpmaddwd on 16-bit weights and inputs, exact whatever the values, 16 multiply-adds
// per instruction: as many multiplies per 32 multiply-adds, and none of the sign and magnitude
// instructions that make one side of vpmaddubsw unsigned (they compete for the same two execution pipes
// on current cores); a lone column, and a step of columns of both kinds, keep those.
#include "ggml-ext/int8_mul_mat_256.h"

namespace engine::ggml_ext::detail {
namespace {

// Written as an instruction of its own: GCC would otherwise regroup the chains of additions into trees
// whose partial sums no longer fit in the 16 registers, and store every one of them (which costs a third
// of the speed).
__m256i add_sums(__m256i sums, __m256i products) {
    __asm__("vpaddd %1, %0, %0" : "+x"(sums) : "x"(products));
    return sums;
}

// |w| times x with w's sign: a pair sum lies within 2 x 128 x 127 = 32512 in magnitude whatever the
// weights (even -128), so nothing saturates; one sign instruction per multiply and the weights'
// magnitudes, shared by the step's columns, on top of the non-negative form.
struct SignedBytes {
    static constexpr bool kShifted = false;
    static __m256i multiply(__m256i inputs, __m256i weights) {
        const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(weights), _mm256_sign_epi8(inputs, weights));
        return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    }
    static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights) {
        return add_sums(sums, multiply(inputs, weights));
    }
};

struct NonNegativeBytes {
    static constexpr bool kShifted = false;
    static __m256i multiply(__m256i inputs, __m256i weights) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(inputs, weights), _mm256_set1_epi16(1));
    }
    static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights) {
        return add_sums(sums, multiply(inputs, weights));
    }
};

// Signed inputs against 16-bit weights made in registers from the packed bytes without sign extension:
// shifting each 16-bit lane left by 8 leaves its low (even) byte times 256, masking it leaves its high
// (odd) byte times 256, both exact in 16 bits (-128 x 256 = -32768). A row's 4 bytes of a group fill one
// 32-bit lane, so vpmaddwd of the even-byte vector with the inputs (x0, x2) and of the odd-byte vector
// with (x1, x3) puts the row's whole 4-product sum, times 256, in that row's lane: the quantized columns
// hold each group of 4 inputs as 16-bit x0, x2, x1, x3. A block's sum of 32 products times 256 stays
// within 32 x 128 x 127 x 256 < 2^31, and converts to float exactly; the 1 / 256 goes into the row scales.
struct PairDots {
    static constexpr float kDotScale = 1.0f / 256.0f;
    static const uint8_t* inputs(const uint8_t* column, int64_t cols) { return column + int8_extra_offset(cols); }

    template <int N>
    static void block(const uint8_t* block, const uint8_t* const inputs[N], const int32_t* const /*shift_backs*/[N],
                      int64_t b, __m256i dots[N][2]) {
        // The first group's products start the sums: adding them to zeros would cost an addition each.
        group<N, true>(block, inputs, b, 0, dots);
#pragma GCC unroll 8
        for (int g = 1; g < kGroups256; ++g) {
            group<N, false>(block, inputs, b, g, dots);
        }
    }

private:
    template <int N, bool kFirst>
    static void group(const uint8_t* block, const uint8_t* const inputs[N], int64_t b, int g, __m256i dots[N][2]) {
        const __m256i odd_bytes = _mm256_set1_epi16(static_cast<int16_t>(0xff00));
        const GroupWeights weights = group_weights(block, g);
        const __m256i low_even = _mm256_slli_epi16(weights.low, 8);
        const __m256i low_odd = _mm256_and_si256(weights.low, odd_bytes);
        const __m256i high_even = _mm256_slli_epi16(weights.high, 8);
        const __m256i high_odd = _mm256_and_si256(weights.high, odd_bytes);
#pragma GCC unroll 4
        for (int c = 0; c < N; ++c) {
            const uint8_t* four = inputs[c] + (b * kInt8Block + g * 4) * sizeof(int16_t);
            int32_t even;
            int32_t odd;
            std::memcpy(&even, four, sizeof(even));
            std::memcpy(&odd, four + sizeof(even), sizeof(odd));
            const __m256i even_inputs = _mm256_set1_epi32(even);
            const __m256i odd_inputs = _mm256_set1_epi32(odd);
            if constexpr (kFirst) {
                dots[c][0] = _mm256_madd_epi16(low_even, even_inputs);
                dots[c][1] = _mm256_madd_epi16(high_even, even_inputs);
            } else {
                dots[c][0] = add_sums(dots[c][0], _mm256_madd_epi16(low_even, even_inputs));
                dots[c][1] = add_sums(dots[c][1], _mm256_madd_epi16(high_even, even_inputs));
            }
            dots[c][0] = add_sums(dots[c][0], _mm256_madd_epi16(low_odd, odd_inputs));
            dots[c][1] = add_sums(dots[c][1], _mm256_madd_epi16(high_odd, odd_inputs));
        }
    }
};

struct Avx2Step {
    static constexpr bool kShifted = false;
    static constexpr bool kPairs = true;
    // Four columns: each pair of weight vectors loaded (and split into even and odd bytes) feeds four
    // columns. The 8 integer sums, the weight vectors and the broadcasts stay in registers; the float
    // sums, touched once a block, live on the stack.
    static constexpr int kColumnsPerStep = 4;
    // A single column (a matrix times a vector, whose speed is the weights' streaming) has no other
    // columns to share the splitting of the weights with, and a step mixing columns with and without
    // negative values lacks the pairs of the latter (the quantization spares them): both take the signed
    // byte form.
    static TileColumns256 columns(int64_t count, int64_t with_negatives) {
        if (with_negatives == 0) {
            return kTileColumns256<ByteDots<NonNegativeBytes>>[count];
        }
        return count > 1 && with_negatives == count ? kTileColumns256<PairDots>[count]
                                                    : kTileColumns256<ByteDots<SignedBytes>>[count];
    }
};

static_assert(Avx2Step::kShifted == avx2::kShiftedWeights);

}  // namespace

namespace avx2 {

size_t quantized_column_bytes(int64_t cols) {
    return int8_quantized_column_bytes(cols, quantized_extra<Avx2Step>());
}

void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out) {
    quantize_columns_256<Avx2Step>(x, x_stride, cols, first, end, out);
}

void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride) {
    tile_products_256<Avx2Step>(packed, tile_bytes, tile_first, tile_end, rows, xq, cols, n, bias, relu, y, y_stride);
}

}  // namespace avx2
}  // namespace engine::ggml_ext::detail
