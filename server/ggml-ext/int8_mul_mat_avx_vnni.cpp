// INT8_MUL_MAT's AVX-VNNI kernels (built with AVX2, FMA and AVX-VNNI, see CMakeLists.txt): vpdpbusd adds
// the four products of unsigned weight bytes (value + 128) and signed input bytes straight into 32-bit
// sums, which start from the column's -128 block sums to take the shift back out.
#include "ggml-ext/int8_mul_mat_256.h"

namespace engine::ggml_ext::detail {
namespace {

struct ShiftedBytes {
    static constexpr bool kShifted = true;
    static __m256i multiply_add(__m256i sums, __m256i inputs, __m256i weights) {
        return _mm256_dpbusd_avx_epi32(sums, weights, inputs);
    }
};

using AvxVnniStep = ShiftedStep256<ShiftedBytes>;

static_assert(AvxVnniStep::kShifted == avx_vnni::kShiftedWeights);

}  // namespace

namespace avx_vnni {

size_t quantized_column_bytes(int64_t cols) {
    return int8_quantized_column_bytes(cols, quantized_extra<AvxVnniStep>());
}

void quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out) {
    quantize_columns_256<AvxVnniStep>(x, x_stride, cols, first, end, out);
}

void tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                   const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y, size_t y_stride) {
    tile_products_256<AvxVnniStep>(packed, tile_bytes, tile_first, tile_end, rows, xq, cols, n, bias, relu, y,
                                   y_stride);
}

}  // namespace avx_vnni
}  // namespace engine::ggml_ext::detail
