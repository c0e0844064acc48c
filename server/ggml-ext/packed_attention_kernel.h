// PACKED_ATTENTION's AVX-512 kernel, compiled for those instructions in its own file and called only
// after packed_attention_supported(). Internal to server/ggml-ext.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::detail {

// Rows [first, end) of head `head`: qkv row t at qkv + t * qkv_stride bytes (queries at column
// head * width, keys at c + head * width, values at 2 c + head * width); out row t at
// out + t * out_stride bytes, columns [head * width, head * width + width). `width` is a multiple of 64.
void packed_attention_rows(const char* qkv, size_t qkv_stride, int64_t c, int64_t positions, int64_t head,
                           int64_t width, float scale, int64_t first, int64_t end, char* out, size_t out_stride);

}  // namespace engine::ggml_ext::detail
