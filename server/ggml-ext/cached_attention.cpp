// CACHED_ATTENTION: constructor, the work split of its CPU computation and its plain-loop form; the
// vector forms are in cached_attention_<level>.cpp, the steps they share in cached_attention_tile.h.
#include "ggml-ext/cached_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/cached_attention_kernel.h"
#include "ggml-ext/cached_attention_tile.h"
#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

using detail::CachedAttentionProblem;
using detail::CachedAttentionScratch;
using detail::CachedAttentionTile;
using detail::kCachedAttentionKeyBlock;
using detail::kCachedAttentionTileRows;
using detail::param_word;

// Indexes of the int32 words kept in the node. The constructor fills its array in this order and
// the computation reads by these names, so a new word goes before kParamCount and into that array
// at the same position.
enum ParamWord { kCachedRows = 0, kAppendedRows = 1, kScale = 2, kLevel = 3, kParamCount = 4 };
static_assert(kParamCount <= detail::kMaxParamWords);

// Plain loops through the vector forms' steps; dot products and weighted sums run in order of the head's
// columns and keys, each multiply and add rounded on its own.
struct ScalarKernels {
    // Only the first `valid` keys are read, so entries of `keys` and `out` past them stay
    // untouched here; Keys merely fixes the block shape the vector forms need.
    template <int Rows, int Keys>
    static void scores(const float* const* queries, const float* const* keys, int64_t width, float scale,
                       const float* const* masks, float* const* out, int64_t j0, int64_t valid) {
        for (int r = 0; r < Rows; ++r) {
            for (int64_t j = 0; j < valid; ++j) {
                float sum = 0.0f;
                for (int64_t d = 0; d < width; ++d) {
                    sum += queries[r][d] * keys[j][d];
                }
                // The mask is added after scaling, so a -inf entry leaves a finite product at
                // -inf, which weigh() later turns into weight 0.
                out[r][j0 + j] = sum * scale + masks[r][j0 + j];
            }
        }
    }

    // Scans the full block however few keys it holds, so unused slots must already contain
    // something that cannot win, such as -inf.
    static float largest(const float* scores) { return *std::max_element(scores, scores + kCachedAttentionKeyBlock); }

    static void scale(float* sums, int64_t width, float factor) {
        for (int64_t c = 0; c < width; ++c) {
            sums[c] *= factor;
        }
    }

    // Turns the scores into weights in place and returns their sum. With shift 2, scores 2 and 0
    // become 1 and about 0.135, adding about 1.135 to the total.
    static float weigh(float* scores, float shift) {
        float total = 0.0f;
        for (int64_t j = 0; j < kCachedAttentionKeyBlock; ++j) {
            const float x = scores[j] - shift;
            // A score of -inf fails this comparison and weighs 0. So does the NaN from -inf minus
            // a shift of -inf, which keeps a fully masked row free of NaN.
            scores[j] = x >= detail::kCachedAttentionNegligible ? std::exp(x) : 0.0f;
            total += scores[j];
        }
        return total;
    }

    template <int Rows>
    static void add_values(float* const* sums, const float* const* weights, const float* const* values, int64_t count,
                           int64_t width) {
        for (int r = 0; r < Rows; ++r) {
            for (int64_t j = 0; j < count; ++j) {
                for (int64_t c = 0; c < width; ++c) {
                    sums[r][c] += weights[r][j] * values[j][c];
                }
            }
        }
    }

    // Reads the scratch sums and writes the node's output, so the division by the row's total
    // happens once, on the way out.
    static void normalize(float* out, const float* sums, int64_t width, float factor) {
        for (int64_t c = 0; c < width; ++c) {
            out[c] = sums[c] * factor;
        }
    }
};

void scalar_tile(const CachedAttentionProblem& problem, const CachedAttentionTile& tile,
                 const CachedAttentionScratch& scratch) {
    detail::CachedAttentionTileSteps<ScalarKernels>(problem, tile, scratch).run();
}

using TileFunction = void (*)(const CachedAttentionProblem&, const CachedAttentionTile&, const CachedAttentionScratch&);

// The level comes from the node, not from the current cap. The arithmetic is all float, so
// avx_vnni has nothing to add and shares the AVX2 form; any other value ends at the plain loops.
TileFunction tile_function(CpuLevel level) {
    switch (level) {
        case CpuLevel::avx512:
            return detail::avx512::cached_attention_tile;
        case CpuLevel::avx2:
        case CpuLevel::avx_vnni:
            return detail::avx2::cached_attention_tile;
        case CpuLevel::scalar:
            break;
    }
    return scalar_tile;
}

// Floats in whole 64-byte lines.
int64_t whole_lines(int64_t count) {
    // A line holds 16 floats: 16 stays 16, 17 becomes 32, and 0 stays 0.
    return (count + 15) / 16 * 16;
}

// `count` floats from `next` (at a 64-byte boundary); `next` moves to the boundary after them.
float* carve(float*& next, int64_t count) {
    // Nothing checks the end of the buffer: the caller must have sized it with the same
    // whole_lines() terms that are carved from it.
    float* run = next;
    next += whole_lines(count);
    return run;
}

// Rows of a tensor ne [D, H, R]: heads nb[1] apart, rows nb[2] apart.
detail::CachedAttentionLayout layout_of(const ggml_tensor* t) {
    // The fields are base, row stride, head stride, hence nb[2] ahead of nb[1].
    return {static_cast<const char*>(t->data), t->nb[2], t->nb[1]};
}

// The attended keys of query row t: from the first finite mask entry to the last.
void key_range(const CachedAttentionProblem& p, int64_t keys, int64_t t, int64_t& first, int64_t& end) {
    const auto* mask = reinterpret_cast<const float*>(p.mask + static_cast<size_t>(t) * p.mask_stride);
    constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
    first = 0;
    // Only the ends are trimmed: a mask of -inf, 0, -inf, 0, -inf gives [1, 4), with the inner
    // -inf left to the softmax. A row of -inf throughout gives first = end = keys, an empty range.
    while (first < keys && mask[first] == kMinusInfinity) {
        ++first;
    }
    end = keys;
    while (end > first && mask[end - 1] == kMinusInfinity) {
        --end;
    }
}

}  // namespace

namespace detail {

// Thread ith of nth takes an equal share of the (query row, head) pairs, row by row, in tiles of up to
// kCachedAttentionTileRows whole rows (and a part of a row at either end of its share), so the shares stay
// even whatever the thread count, and one query row's heads read each key row's memory in order.
void cached_attention_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* queries = dst->src[0];
    const ggml_tensor* mask = dst->src[1];
    CachedAttentionProblem p;
    p.queries = layout_of(queries);
    p.mask = static_cast<const char*>(mask->data);
    p.mask_stride = mask->nb[1];
    p.width = queries->ne[0];
    const int32_t scale_word = param_word(dst, kScale);
    std::memcpy(&p.scale, &scale_word, sizeof(p.scale));
    p.out = static_cast<char*>(dst->data);
    p.out_stride = dst->nb[1];
    // Sources 0 and 1 are the queries and the mask. A group without rows occupies no slots, so
    // with nothing cached the appended keys are at src[2]; this must mirror the order the
    // constructor packs them in.
    int next = 2;
    for (auto [rows, word] : {std::pair{&p.cached, kCachedRows}, std::pair{&p.appended, kAppendedRows}}) {
        rows->rows = param_word(dst, word);
        if (rows->rows > 0) {
            rows->keys = layout_of(dst->src[next++]);
            rows->values = layout_of(dst->src[next++]);
        }
    }
    const TileFunction attend = tile_function(static_cast<CpuLevel>(param_word(dst, kLevel)));
    const int64_t heads = queries->ne[1];
    const int64_t keys = p.cached.rows + p.appended.rows;
    const int64_t pairs = heads * queries->ne[2];
    // Neighbouring shares use the same boundary formula, so they neither overlap nor leave gaps:
    // 10 pairs over 4 threads split at 0, 2, 5, 7, 10. With more threads than pairs some shares
    // are empty.
    const int64_t share_begin = pairs * ith / nth;
    const int64_t share_end = pairs * (ith + 1) / nth;
    if (share_begin >= share_end) {
        return;
    }

    // Kept per thread to spare an allocation on later calls. Old contents survive the resize, so
    // the tile steps cannot count on zeros.
    thread_local std::vector<float> storage;
    const int64_t states = kCachedAttentionTileRows * heads;
    // One term per run carved below, sized for a full tile, plus 16 floats (64 bytes) to cover
    // rounding the start up to a line boundary.
    storage.resize(static_cast<size_t>(whole_lines(states * p.width) + 2 * whole_lines(states) +
                                       whole_lines(states * kCachedAttentionKeyBlock) + 16));
    auto* next_run = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t{63});
    CachedAttentionScratch scratch;
    scratch.sums = carve(next_run, states * p.width);
    scratch.largest = carve(next_run, states);
    scratch.totals = carve(next_run, states);
    scratch.scores = carve(next_run, states * kCachedAttentionKeyBlock);

    int64_t first_key[kCachedAttentionTileRows];
    int64_t end_key[kCachedAttentionTileRows];
    // With 4 heads and the share [2, 13), the tiles are row 0 heads 2-3, then rows 1-2 whole, then
    // row 3 head 0: 2 + 8 + 1 = 11 pairs.
    for (int64_t pair = share_begin; pair < share_end;) {
        CachedAttentionTile tile;
        tile.row_begin = pair / heads;
        tile.head_begin = pair % heads;
        if (tile.head_begin == 0 && share_end - pair >= heads) {
            tile.row_end = tile.row_begin + std::min((share_end - pair) / heads, kCachedAttentionTileRows);
            tile.head_end = heads;
        } else {
            tile.row_end = tile.row_begin + 1;
            tile.head_end = std::min(heads, tile.head_begin + (share_end - pair));
        }
        // The mask has no head dimension, so one key range per row serves all its heads; the
        // arrays are indexed from the tile's first row.
        for (int64_t t = tile.row_begin; t < tile.row_end; ++t) {
            key_range(p, keys, t, first_key[t - tile.row_begin], end_key[t - tile.row_begin]);
        }
        tile.first_key = first_key;
        tile.end_key = end_key;
        attend(p, tile, scratch);
        pair += (tile.row_end - tile.row_begin) * (tile.head_end - tile.head_begin);
    }
}

}  // namespace detail

CpuLevel cached_attention_level() {
    return added_op_level(AddedOp::cached_attention);
}

// The operator's levels in the table do not include scalar, so this is false without AVX2 even
// though a node made there would still compute with the plain loops.
bool cached_attention_supported() {
    return added_op_enabled(AddedOp::cached_attention);
}

namespace {

// A tensor may have more rows than are attended, as a partly filled cache does. Head and row
// strides go unchecked because the layouts carry them.
void assert_rows_like(const ggml_tensor* t, const ggml_tensor* queries, int64_t rows) {
    GGML_ASSERT(t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == queries->ne[0] && t->ne[1] == queries->ne[1] &&
                t->ne[2] >= rows && t->ne[3] == 1 && t->nb[0] == sizeof(float));
}

}  // namespace

ggml_tensor* ggml_cached_attention(ggml_context* ctx, ggml_tensor* queries, const AttentionKeyRows& cached,
                                   const AttentionKeyRows& appended, ggml_tensor* mask, float scale) {
    // The AVX2 loops step through the head width in whole vectors with no tail, finishing with a
    // pass of 16 columns; another width would run past the row.
    GGML_ASSERT(queries->type == GGML_TYPE_F32 && queries->ne[0] % 16 == 0 && queries->ne[3] == 1 &&
                queries->nb[0] == sizeof(float));
    // The row counts are stored as int32 parameter words.
    GGML_ASSERT(cached.rows >= 0 && appended.rows >= 0 && cached.rows <= INT32_MAX && appended.rows <= INT32_MAX);
    const int64_t keys = cached.rows + appended.rows;
    GGML_ASSERT(keys >= 1);
    GGML_ASSERT(mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[0] == keys &&
                mask->ne[1] >= queries->ne[2] && mask->ne[2] == 1 && mask->ne[3] == 1);
    ggml_tensor* sources[6] = {queries, mask};
    int count = 2;
    for (const AttentionKeyRows* rows : {&cached, &appended}) {
        if (rows->rows > 0) {
            assert_rows_like(rows->keys, queries, rows->rows);
            assert_rows_like(rows->values, queries, rows->rows);
            sources[count++] = rows->keys;
            sources[count++] = rows->values;
        }
    }
    // Asks for as many tasks as ggml has threads, which the computation divides by ith and nth.
    // Each query row's heads lie side by side in one output row of D H floats.
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, queries->ne[0] * queries->ne[1], queries->ne[2], 1, 1,
                                         sources, count, detail::cached_attention_compute, GGML_N_TASKS_MAX, nullptr);
    // Parameter words are integers, so the float's bits are copied unchanged and copied back in
    // the computation; a cast would drop the fraction.
    int32_t scale_word;
    std::memcpy(&scale_word, &scale, sizeof(scale_word));
    const int32_t words[kParamCount] = {static_cast<int32_t>(cached.rows), static_cast<int32_t>(appended.rows),
                                        scale_word, static_cast<int32_t>(cached_attention_level())};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

double cached_attention_flops(const ggml_tensor* node) {
    // Converting the first count makes the addition run in double, so two large int32 counts
    // cannot overflow. For D = 64, H = 8, one query row and 100 keys the result is 4 x 100 x 512 =
    // 204800.
    const double keys = static_cast<double>(param_word(node, kCachedRows)) + param_word(node, kAppendedRows);
    return 4.0 * keys * static_cast<double>(ggml_nelements(node));
}

}  // namespace engine::ggml_ext
