// The steps of one CACHED_ATTENTION tile, shared by every level: each level's file instantiates
// attend_tile with its own arithmetic (a Kernels type of its own, so no instantiation is shared between
// files built for different instructions). Internal to server/ggml-ext.
//
// Kernels provides, for buffers aligned to 64 bytes and widths that are multiples of 16:
//   template <int Rows, int Keys> static void scores(const float* const* queries, const float* const* keys,
//       int64_t width, float scale, const float* const* masks, float* const* out, int64_t j0, int64_t valid);
//       // out[r][j0 + j] = scale queries[r] . keys[j] + masks[r][j0 + j] for j < valid <= Keys, Rows Keys = 8
//   static float largest(const float* scores);                        // over kCachedAttentionKeyBlock
//   static void scale(float* sums, int64_t width, float factor);      // sums *= factor
//   static float weigh(float* scores, float shift);  // scores = exp(scores - shift) (0 when negligible),
//                                                    // returns their sum
//   template <int Rows> static void add_values(float* const* sums, const float* const* weights,
//       const float* const* values, int64_t count, int64_t width);    // sums[r] += sum_j w[r][j] values[j]
//   static void normalize(float* out, const float* sums, int64_t width, float factor);  // out = sums factor
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "ggml-ext/cached_attention_kernel.h"

namespace engine::ggml_ext::detail {

template <class Kernels>
class CachedAttentionTileSteps {
public:
    CachedAttentionTileSteps(const CachedAttentionProblem& p, const CachedAttentionTile& tile,
                             const CachedAttentionScratch& scratch)
        : p_(p),
          tile_(tile),
          scratch_(scratch),
          rows_(tile.row_end - tile.row_begin),
          heads_(tile.head_end - tile.head_begin) {}

    void run() {
        fill(scratch_.sums, rows_ * heads_ * p_.width, 0.0f);
        fill(scratch_.largest, rows_ * heads_, kMinusInfinity);
        fill(scratch_.totals, rows_ * heads_, 0.0f);
        // The keys any row of the tile attends; each row skips the blocks outside its own range.
        int64_t lowest = std::numeric_limits<int64_t>::max();
        int64_t highest = 0;
        for (int64_t i = 0; i < rows_; ++i) {
            if (tile_.first_key[i] < tile_.end_key[i]) {
                lowest = tile_.first_key[i] < lowest ? tile_.first_key[i] : lowest;
                highest = tile_.end_key[i] > highest ? tile_.end_key[i] : highest;
            }
        }
        const CachedAttentionRows* segments[2] = {&p_.cached, &p_.appended};
        int64_t start = 0;
        for (const CachedAttentionRows* segment : segments) {
            const int64_t begin = lowest > start ? lowest : start;
            const int64_t end = highest < start + segment->rows ? highest : start + segment->rows;
            for (int64_t first = begin; first < end; first += kCachedAttentionKeyBlock) {
                const int64_t count = end - first < kCachedAttentionKeyBlock ? end - first : kCachedAttentionKeyBlock;
                for (int64_t i = 0; i < rows_; ++i) {
                    active_[i] = tile_.first_key[i] < first + count && first < tile_.end_key[i];
                }
                attend_block(*segment, start, first, count);
            }
            start += segment->rows;
        }
        write_rows();
    }

private:
    static constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
    // Key rows read together across the heads: a multiple of the keys of both scores shapes (8, 4).
    static constexpr int64_t kKeyGroup = 8;

    static void fill(float* target, int64_t count, float value) {
        for (int64_t i = 0; i < count; ++i) {
            target[i] = value;
        }
    }

    // Keys [first, first + count) of every head of the tile, all in `segment`, whose row 0 is key `start`.
    // Keys, and then values, are read kKeyGroup rows at a time across all the tile's heads: a cache row
    // holds every head side by side and rows lie a power of two apart (4 KiB in a FlowLM cache), so one
    // head swept through a block's rows would put each row's piece in the same few first-level cache sets,
    // and give the prefetcher a new page at every access; a group's rows are read through instead.
    void attend_block(const CachedAttentionRows& segment, int64_t start, int64_t first, int64_t count) {
        const float* rows[kKeyGroup];
        for (int64_t g = 0; g < count; g += kKeyGroup) {
            const int64_t n = count - g < kKeyGroup ? count - g : kKeyGroup;
            for (int64_t hh = 0; hh < heads_; ++hh) {
                group_rows(segment.keys, start, first + g, n, tile_.head_begin + hh, rows);
                for (int64_t i = 0; i < rows_; i += 2) {
                    if (i + 1 < rows_) {
                        if (active_[i] || active_[i + 1]) {
                            score<2, 4>(i, hh, rows, first, g, n);
                        }
                    } else if (active_[i]) {
                        score<1, 8>(i, hh, rows, first, g, n);
                    }
                }
            }
        }
        for (int64_t hh = 0; hh < heads_; ++hh) {
            for (int64_t i = 0; i < rows_; ++i) {
                weigh(i, i * heads_ + hh, count);
            }
        }
        for (int64_t g = 0; g < count; g += kKeyGroup) {
            const int64_t n = count - g < kKeyGroup ? count - g : kKeyGroup;
            for (int64_t hh = 0; hh < heads_; ++hh) {
                group_rows(segment.values, start, first + g, n, tile_.head_begin + hh, rows);
                float* sums[kCachedAttentionTileRows];
                const float* weights[kCachedAttentionTileRows];
                for (int64_t i = 0; i < rows_; ++i) {
                    const int64_t state = i * heads_ + hh;
                    sums[i] = scratch_.sums + state * p_.width;
                    weights[i] = scores_of(state) + g;
                }
                for (int64_t i = 0; i < rows_; i += 2) {
                    if (i + 1 < rows_) {
                        if (active_[i] || active_[i + 1]) {
                            Kernels::template add_values<2>(sums + i, weights + i, rows, n, p_.width);
                        }
                    } else if (active_[i]) {
                        Kernels::template add_values<1>(sums + i, weights + i, rows, n, p_.width);
                    }
                }
            }
        }
    }

    // Head `head` of keys [key, key + n) of `layout`, whose row 0 is key `start`; slots past n repeat the
    // last one, whose scores are not used.
    static void group_rows(const CachedAttentionLayout& layout, int64_t start, int64_t key, int64_t n, int64_t head,
                           const float* rows[kKeyGroup]) {
        for (int64_t j = 0; j < kKeyGroup; ++j) {
            rows[j] = layout.at(key - start + (j < n ? j : n - 1), head);
        }
    }

    // The block's scores of the (tile row, head) state.
    float* scores_of(int64_t state) const { return scratch_.scores + state * kCachedAttentionKeyBlock; }

    // Scores of keys [g, g + n) of the block (first + g on) for Rows tile rows from i and tile head hh.
    template <int Rows, int Keys>
    void score(int64_t i, int64_t hh, const float* const* keys, int64_t first, int64_t g, int64_t n) {
        const int64_t head = tile_.head_begin + hh;
        const float* queries[Rows];
        const float* masks[Rows];
        float* scores[Rows];
        for (int r = 0; r < Rows; ++r) {
            const int64_t row = tile_.row_begin + i + r;
            queries[r] = p_.queries.at(row, head);
            masks[r] = reinterpret_cast<const float*>(p_.mask + static_cast<size_t>(row) * p_.mask_stride) + first;
            scores[r] = scores_of((i + r) * heads_ + hh);
        }
        for (int64_t j = 0; j < n; j += Keys) {
            Kernels::template scores<Rows, Keys>(queries, keys + j, p_.width, p_.scale, masks, scores, g + j,
                                                 n - j < Keys ? n - j : Keys);
        }
    }

    // The block's scores of tile row i's `state` (one of its heads) into its weights, its running sums
    // rescaled when its largest score grew; a row without a finite score yet weighs every key 0.
    void weigh(int64_t i, int64_t state, int64_t count) {
        float* scores = scores_of(state);
        fill(scores + count, kCachedAttentionKeyBlock - count, kMinusInfinity);
        const float before = scratch_.largest[state];
        const float largest = active_[i] ? std::fmax(before, Kernels::largest(scores)) : kMinusInfinity;
        if (largest == kMinusInfinity) {
            fill(scores, kCachedAttentionKeyBlock, 0.0f);
            return;
        }
        if (largest > before) {
            const float factor = std::exp(before - largest);
            scratch_.totals[state] *= factor;
            Kernels::scale(scratch_.sums + state * p_.width, p_.width, factor);
            scratch_.largest[state] = largest;
        }
        scratch_.totals[state] += Kernels::weigh(scores, largest);
    }

    void write_rows() {
        for (int64_t i = 0; i < rows_; ++i) {
            for (int64_t hh = 0; hh < heads_; ++hh) {
                const int64_t state = i * heads_ + hh;
                float* out = reinterpret_cast<float*>(p_.out + (tile_.row_begin + i) * p_.out_stride) +
                             (tile_.head_begin + hh) * p_.width;
                const float total = scratch_.totals[state];
                Kernels::normalize(out, scratch_.sums + state * p_.width, p_.width, total > 0.0f ? 1.0f / total : 0.0f);
            }
        }
    }

    const CachedAttentionProblem& p_;
    const CachedAttentionTile& tile_;
    const CachedAttentionScratch& scratch_;
    const int64_t rows_;
    const int64_t heads_;
    bool active_[kCachedAttentionTileRows] = {};
};

}  // namespace engine::ggml_ext::detail
