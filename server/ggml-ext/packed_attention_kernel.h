// PACKED_ATTENTION's kernels, one per instruction-set level, each compiled for its instructions in its
// own file and called only at a level the CPU runs (cpu_kernels.h). Internal to server/ggml-ext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::ggml_ext::detail {

// `count` floats of `storage` (grown as needed) starting at a 64-byte boundary: the kernels' work rows are
// multiples of their vector width, so none of their vector loads then straddles two cache lines (which
// costs a fifth of the score products' speed).
inline float* aligned_floats(std::vector<float>& storage, size_t count) {
    constexpr uintptr_t kAlignment = 64;
    storage.resize(count + kAlignment / sizeof(float));
    const auto address = reinterpret_cast<uintptr_t>(storage.data());
    return reinterpret_cast<float*>((address + kAlignment - 1) & ~(kAlignment - 1));
}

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
