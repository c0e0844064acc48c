// The AVX-VNNI level's int8 kernels with the AVX-512 VL encoding of their multiply-add (the same operation),
// so that CPUs with AVX-512 VNNI but not AVX-VNNI run them. Call only where cpu_runs_level(avx512).
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::test {

size_t evex_vnni_quantized_column_bytes(int64_t cols);
void evex_vnni_quantize_columns(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
void evex_vnni_tile_products(const uint8_t* packed, size_t tile_bytes, int64_t tiles, int64_t rows, const uint8_t* xq,
                             int64_t cols, int64_t n, float* y);

}  // namespace engine::ggml_ext::test
