// Built with AVX2, FMA, F16C and AVX-512 VL and VNNI (see CMakeLists.txt); nothing else of the tests is.
#include "ggml-ext/tests/int8_mul_mat_256_evex.h"

#include "ggml-ext/int8_mul_mat_256.h"

namespace engine::ggml_ext::test {
namespace {

using namespace detail;

struct EvexShiftedBytes {
    static constexpr bool kShifted = true;
    static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights) {
        return _mm256_dpbusd_epi32(sums, weights, inputs);
    }
};

// The AVX-VNNI level's Step (int8_mul_mat_avx_vnni.cpp) over the multiply-add above.
using EvexVnniStep = ShiftedStep256<EvexShiftedBytes>;

}  // namespace

size_t evex_vnni_quantized_column_bytes(int64_t cols) {
    return int8_quantized_column_bytes(cols, quantized_extra<EvexVnniStep>());
}

void evex_vnni_quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end,
                                uint8_t* out) {
    quantize_columns_256<EvexVnniStep>(x, x_stride, cols, first, end, out);
}

void evex_vnni_tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tiles, int64_t rows, const uint8_t* xq,
                             int64_t cols, int64_t n, float* y) {
    tile_products_256<EvexVnniStep>(packed, tile_bytes, 0, tiles, rows, xq, cols, n, nullptr, false,
                                    reinterpret_cast<char*>(y), static_cast<size_t>(rows) * sizeof(float));
}

}  // namespace engine::ggml_ext::test
