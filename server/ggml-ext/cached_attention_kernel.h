// CACHED_ATTENTION's kernels, one per instruction-set level: the AVX2 and AVX-512 forms each compiled for
// their instructions in their own file and called only at a level the CPU runs (cpu_kernels.h), the
// plain-loop form in cached_attention.cpp. Internal to server/ggml-ext.
//
// Every form runs the same steps. The keys a tile of query rows attends are taken in blocks of
// kCachedAttentionKeyBlock; for each block, the scores of the tile's rows for each head (scale q . k +
// mask), the block's largest score per row and head, the rescaling of those running sums when it grew (an
// online softmax), and the weighted sum of the block's values added to them. A row's sums are divided by
// its total of weights once every block is in. Everything is F32; the forms differ only in how their sums
// are split over vector lanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::ggml_ext::detail {

// Query rows sharing each block of keys.
inline constexpr int64_t kCachedAttentionTileRows = 8;
// Keys scored together before the running sums are updated.
inline constexpr int64_t kCachedAttentionKeyBlock = 32;
// Scores this far below a row's largest weigh nothing (exp(-87) is below float's normal range).
inline constexpr float kCachedAttentionNegligible = -87.0f;

// `width` floats of row r and head h at base + r * row_stride + h * head_stride bytes.
struct CachedAttentionLayout {
    const char* base = nullptr;
    size_t row_stride = 0;
    size_t head_stride = 0;

    const float* at(int64_t row, int64_t head) const {
        return reinterpret_cast<const float*>(base + static_cast<size_t>(row) * row_stride +
                                              static_cast<size_t>(head) * head_stride);
    }
};

struct CachedAttentionRows {
    CachedAttentionLayout keys;
    CachedAttentionLayout values;
    int64_t rows = 0;
};

struct CachedAttentionProblem {
    CachedAttentionLayout queries;  // row t: query row t
    CachedAttentionRows cached;     // keys [0, cached.rows)
    CachedAttentionRows appended;   // keys [cached.rows, cached.rows + appended.rows)
    const char* mask = nullptr;     // row t at mask + t * mask_stride bytes, one float per key
    size_t mask_stride = 0;
    int64_t width = 0;  // head width, a multiple of 16
    float scale = 0.0f;
    char* out = nullptr;  // row t, head h at out + t * out_stride bytes, h * width floats on
    size_t out_stride = 0;
};

// Per-thread working memory of one call, owned by the caller: running sums (tile rows x heads x width
// floats), largest scores and totals (tile rows x heads each) and one block of scores per tile row and
// head (tile rows x heads x key block), all 64-byte aligned.
struct CachedAttentionScratch {
    float* sums = nullptr;
    float* largest = nullptr;
    float* totals = nullptr;
    float* scores = nullptr;
};

// Query rows [row_begin, row_end) (at most kCachedAttentionTileRows), heads [head_begin, head_end). Row
// row_begin + i attends the keys [first_key[i], end_key[i]) (its mask's finite entries lie there; an empty
// range gives zeros).
struct CachedAttentionTile {
    int64_t row_begin = 0;
    int64_t row_end = 0;
    int64_t head_begin = 0;
    int64_t head_end = 0;
    const int64_t* first_key = nullptr;
    const int64_t* end_key = nullptr;
};

namespace avx512 {
void cached_attention_tile(const CachedAttentionProblem& problem, const CachedAttentionTile& tile,
                           const CachedAttentionScratch& scratch);
}  // namespace avx512
namespace avx2 {
void cached_attention_tile(const CachedAttentionProblem& problem, const CachedAttentionTile& tile,
                           const CachedAttentionScratch& scratch);
}  // namespace avx2

}  // namespace engine::ggml_ext::detail
