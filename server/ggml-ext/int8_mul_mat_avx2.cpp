// INT8_MUL_MAT's AVX2 kernels (built with AVX2 and FMA, see CMakeLists.txt).
//
// vpmaddubsw multiplies unsigned bytes by signed bytes and adds pairs into saturating 16-bit sums. With
// the weights' magnitudes (at most 128) as the unsigned side and the inputs (at most 127 in magnitude,
// as q8_0 quantizes them) carrying the weights' signs, a pair sum stays within 2 x 128 x 127 = 32512:
// nothing saturates, so the result is ggml's q8_0 product up to the order of float additions.
#include "ggml-ext/int8_mul_mat_256.h"

namespace engine::ggml_ext::detail {
namespace {

// Written as an instruction of its own: GCC would otherwise regroup the chains of additions into trees
// whose partial sums no longer fit in the 16 registers, and store every one of them (which costs a third
// of the speed).
__m256i add_products(__m256i sums, __m256i pairs) {
    const __m256i products = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    __asm__("vpaddd %1, %0, %0" : "+x"(sums) : "x"(products));
    return sums;
}

struct SignedBytesStep {
    static constexpr bool kShifted = false;
    // Four columns: each weight vector loaded (and its magnitudes taken) feeds four multiply-adds. The 8
    // integer sums stay in registers; the float sums, touched once a block, live on the stack.
    static constexpr int kColumnsPerStep = 4;
    static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights) {
        return add_products(sums, _mm256_maddubs_epi16(_mm256_abs_epi8(weights), _mm256_sign_epi8(inputs, weights)));
    }
    // Inputs in [0, 127] are the unsigned side as they are: a pair sum lies within 2 x 127 x -128 = -32512
    // and 2 x 127 x 127, so nothing saturates, and the sign instruction and the weights' magnitudes drop
    // out (3 instructions per 32 multiply-adds instead of 4 and a share of the magnitudes).
    static constexpr bool kNonNegativeForm = true;
    static __m256i multiply_add_non_negative(__m256i sums, __m256i inputs, __m256i weights) {
        return add_products(sums, _mm256_maddubs_epi16(inputs, weights));
    }
};

}  // namespace

namespace avx2 {

void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out) {
    quantize_columns_256<SignedBytesStep>(x, x_stride, cols, first, end, out);
}

void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride) {
    tile_products_256<SignedBytesStep>(packed, tile_bytes, tile_first, tile_end, rows, xq, cols, n, bias, relu, y,
                                       y_stride);
}

}  // namespace avx2
}  // namespace engine::ggml_ext::detail
