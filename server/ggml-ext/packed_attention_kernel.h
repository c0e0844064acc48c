// PACKED_ATTENTION's kernels, one per instruction-set level, each compiled for its instructions in its
// own file and called only at a level the CPU runs (cpu_kernels.h). Internal to server/ggml-ext.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::detail {

// Rows [first, end) of head `head`: qkv row t at qkv + t * qkv_stride bytes (queries at column
// head * width, keys at c + head * width, values at 2 c + head * width); out row t at
// out + t * out_stride bytes, columns [head * width, head * width + width). `width` is a multiple of 64.
namespace avx512 {
void packed_attention_rows(const char* qkv, size_t qkv_stride, int64_t c, int64_t positions, int64_t head,
                           int64_t width, float scale, int64_t first, int64_t end, char* out, size_t out_stride);
}  // namespace avx512
namespace avx2 {
void packed_attention_rows(const char* qkv, size_t qkv_stride, int64_t c, int64_t positions, int64_t head,
                           int64_t width, float scale, int64_t first, int64_t end, char* out, size_t out_stride);
}  // namespace avx2

}  // namespace engine::ggml_ext::detail
