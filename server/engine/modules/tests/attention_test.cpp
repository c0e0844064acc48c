/*
 * Checks the attention builders against expected refusal messages, against differently arranged
 * runs of the same weights and inputs, and against a plain double-precision loop. Graph tests
 * build nodes in a ModuleGraph, pass the result tensors to compute and compare the returned
 * floats; refusals are thrown during the build, so those tests compute nothing. Separate graphs
 * are comparable because their weights and inputs are drawn again from the same seeds. Keys and
 * values pass between steps either as a returned prefix or as a fixed-size cache written at given
 * rows. Some tests also look for the fused node, since matching numbers alone would not show which
 * path ran.
 */
#include "engine/modules/attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/modules/feed_forward.h"
#include "engine/modules/tests/module_test_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/cached_attention.h"
#include "ggml-ext/packed_attention.h"
#include "ggml-ext/tests/op_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::max_relative_error;
using test::ModuleGraph;
using test::random_values;
using test::range;

// kD must stay kC / kH, here 8 / 2 = 4. One position then holds kH * kD = kC key or value floats,
// which is why prefixes and caches below are sized as positions * kC.
constexpr int64_t kC = 8, kH = 2, kD = 4;

// Draws the four projections from eight consecutive seeds, weight before bias, so the same
// starting seed gives the same weights in any graph. Tests that compare two graphs depend on this
// and must pass the same seed to both. The handles point into g, so they must not be used after it
// is destroyed.
AttentionWeights make_weights(ModuleGraph& g, uint32_t seed) {
    AttentionWeights w;
    LinearWeights* all[] = {&w.q_proj, &w.k_proj, &w.v_proj, &w.out_proj};
    for (LinearWeights* lw : all) {
        lw->weight = g.input({kC, kC}, random_values(kC * kC, seed++, 0.5f));
        lw->bias = g.input({kC}, random_values(kC, seed++, 0.1f));
    }
    return w;
}

// The last attention case uses two positive sizes that do not divide: 512 / 6 leaves a remainder
// of 2, so the heads could not have a whole width.
TEST(AttentionConfigs, sizes_and_divisibility_are_checked_at_construction) {
    EXPECT_EQ(thrown_message([] { AttentionConfig(0, 1); }), "AttentionConfig.hidden_size must be positive");
    EXPECT_EQ(thrown_message([] { AttentionConfig(8, 0); }), "AttentionConfig.num_heads must be positive");
    EXPECT_EQ(thrown_message([] { AttentionConfig(512, 6); }),
              "AttentionConfig.hidden_size must be divisible by num_heads");
    EXPECT_EQ(thrown_message([] { FeedForwardConfig(0, 4); }), "FeedForwardConfig.hidden_size must be positive");
    EXPECT_EQ(thrown_message([] { FeedForwardConfig(4, 0); }), "FeedForwardConfig.intermediate_size must be positive");
}

// Each call breaks one rule and leaves the other arguments acceptable, so the exact message shows
// which check fired. Nothing is computed; the exceptions come from the graph build.
TEST(StreamingSelfAttention, malformed_prefixes_positions_and_masks_are_rejected) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const AttentionWeights w = make_weights(g, 1);
    const LogicalTensor x = g.input({1, 3, kC}, random_values(3 * kC, 9));
    const LogicalTensor pos = g.input_i32({3}, range(0, 3));
    const LogicalTensor pos_f32 = g.input({3}, {0, 1, 2});
    // Read in BTHD order this is 2 past positions with 3 heads, while the configs have kH = 2. The
    // head width is correct, so the head count is the mismatch.
    const LogicalTensor bthd_bad = g.input({1, 2, 3, kD}, random_values(2 * 3 * kD, 2));
    const LogicalTensor bhtd = g.input({1, kH, 2, kD}, random_values(2 * kH * kD, 2));
    // Four key columns are one too few for the mask case below: 2 prefix positions plus 3 new ones
    // make 5 keys.
    const LogicalTensor bad_mask = g.input({3, 4}, random_values(12, 2));
    const AttentionConfig bthd_config(kC, kH, true, 0, 0, kPrefixLayoutBTHD);
    const AttentionConfig bhtd_config(kC, kH, true, 0, 0, kPrefixLayoutBHTD);
    // Takes the prefix key and value separately so that a case can pass one without the other. The
    // result is dropped because the exception is what matters here.
    const auto attend = [&](const AttentionConfig& c, const LogicalTensor& positions, std::optional<LogicalTensor> pk,
                            std::optional<LogicalTensor> pv, std::optional<LogicalTensor> mask) {
        StreamingSelfAttentionModule::build(c, ctx, x, positions, w, pk, pv, mask);
    };
    EXPECT_EQ(thrown_message([&] { attend(bhtd_config, pos, bhtd, std::nullopt, std::nullopt); }),
              "Streaming self-attention requires both prefix_key and prefix_value or neither");
    // Both halves of the prefix are present, so the check for a lone key or value passes and the
    // head count is reached.
    EXPECT_EQ(thrown_message([&] { attend(bthd_config, pos, bthd_bad, bthd_bad, std::nullopt); }),
              "Streaming self-attention BTHD prefix head count mismatch");
    EXPECT_EQ(thrown_message([&] { attend(bthd_config, pos_f32, std::nullopt, std::nullopt, std::nullopt); }),
              "Streaming attention RoPE positions must be GGML_TYPE_I32");
    // The prefix is valid here and raises the number of keys from 3 to 5, so this also shows that
    // the mask is measured against past plus new positions.
    EXPECT_EQ(thrown_message([&] { attend(bhtd_config, pos, bhtd, bhtd, bad_mask); }),
              "Streaming self-attention mask must be F32 or F16 with 5 keys and at least 3 rows, broadcast over heads "
              "and batch");
    // A head width of 3 serves two refusals. Passing 3 agrees with the tensor but is odd, and
    // rotary embedding turns columns in pairs; passing 4 is even but disagrees with the tensor's
    // last size.
    const LogicalTensor odd_heads = g.input({1, 3, 2, 3}, random_values(18, 2));
    EXPECT_EQ(thrown_message([&] { apply_streaming_rope(ctx, odd_heads, pos, 3); }),
              "Streaming attention RoPE head width must be even");
    EXPECT_EQ(thrown_message([&] { apply_streaming_rope(ctx, odd_heads, pos, 4); }),
              "input last dimension mismatch: expected 4, got 3");
    // The first projection has a bias and the second has none, so a check of the first alone would
    // let this pass.
    const FeedForwardWeights ff{{g.input({16, kC}, random_values(16 * kC, 3)), g.input({16}, random_values(16, 3))},
                                {g.input({kC, 16}, random_values(16 * kC, 3)), std::nullopt}};
    EXPECT_EQ(thrown_message([&] {
                  FeedForwardModule::build({kC, 16}, ctx, x, ff);
              }),
              "FeedForward biases are required when use_bias is true");
}

// Runs the same weights twice and changes just the inputs after position 0. If the first position
// attended to any later one, its output would move between the runs.
TEST(StreamingSelfAttention, a_query_never_sees_later_positions_without_a_mask) {
    auto x_values = random_values(4 * kC, 9);
    std::vector<float> first_outputs[2];
    for (int run = 0; run < 2; ++run) {
        // The input is laid out position by position with kC floats each, so index kC is the start
        // of position 1 and the loop covers positions 1 to 3.
        if (run == 1) {
            for (int i = kC; i < 4 * kC; ++i) x_values[i] += 1.0f;  // change every position after the first
        }
        ModuleGraph g;
        const AttentionWeights w = make_weights(g, 1);
        const LogicalTensor x = g.input({1, 4, kC}, x_values);
        const LogicalTensor pos = g.input_i32({4}, range(0, 4));
        const auto out =
            StreamingSelfAttentionModule::build({kC, kH}, g.ctx(), x, pos, w, std::nullopt, std::nullopt, std::nullopt);
        const auto y = g.compute(out.output);
        // Later positions are expected to differ between the runs, so the comparison keeps only
        // the kC floats of position 0.
        first_outputs[run].assign(y.begin(), y.begin() + kC);
    }
    EXPECT_LT(max_relative_error(first_outputs[1], first_outputs[0]), 1e-6);
}

// Two steps with the first step's keys and values as prefix give the full run's last positions.
TEST(StreamingSelfAttention, steps_with_a_prefix_match_one_full_run_in_both_layouts) {
    // Two batch items of 5 positions, item after item. Item 1 starts at float 5 * kC = 40, which
    // the split into steps below has to respect.
    const auto x_values = random_values(2 * 5 * kC, 4);
    std::vector<float> full;
    {
        ModuleGraph g;
        const AttentionWeights w = make_weights(g, 1);
        const auto out = StreamingSelfAttentionModule::build({kC, kH}, g.ctx(), g.input({2, 5, kC}, x_values),
                                                             g.input_i32({5}, range(0, 5)), w, std::nullopt,
                                                             std::nullopt, std::nullopt);
        full = g.compute(out.output);
    }
    for (const int32_t layout : {kPrefixLayoutBHTD, kPrefixLayoutBTHD}) {
        // The full run uses the default layout while the steps use each layout in turn; the layout
        // changes how the prefix is stored, not the expected output.
        const AttentionConfig config(kC, kH, true, 0, 10, layout);
        ModuleGraph g;
        const AttentionWeights w = make_weights(g, 1);
        // Splits along positions inside each batch item. The first step gets positions 0 to 2 of
        // item 0, then those of item 1 from 5 * kC to 8 * kC; the second step gets the remaining
        // two positions of each item.
        std::vector<float> first(x_values.begin(), x_values.begin() + 3 * kC);
        std::vector<float> second(x_values.begin() + 3 * kC, x_values.begin() + 5 * kC);
        first.insert(first.end(), x_values.begin() + 5 * kC, x_values.begin() + 8 * kC);
        second.insert(second.end(), x_values.begin() + 8 * kC, x_values.end());
        const auto step1 = StreamingSelfAttentionModule::build(config, g.ctx(), g.input({2, 3, kC}, first),
                                                               g.input_i32({3}, range(0, 3)), w, std::nullopt,
                                                               std::nullopt, std::nullopt);
        // The first step's key and value tensors are wired in directly, so both steps form one
        // graph. Positions must continue at 3: restarting at 0 would rotate the new queries and
        // keys as if they were the start of the sequence.
        const auto step2 =
            StreamingSelfAttentionModule::build(config, g.ctx(), g.input({2, 2, kC}, second),
                                                g.input_i32({2}, range(3, 2)), w, step1.key, step1.value, std::nullopt);
        // Checks the returned key before any numbers are compared: 3 positions, with the head and
        // position axes in the configured order.
        EXPECT_EQ(step1.key.shape,
                  layout == kPrefixLayoutBHTD ? TensorShape({2, kH, 3, kD}) : TensorShape({2, 3, kH, kD}));
        const auto out = g.compute({step1.output, step2.output});
        std::vector<float> joined;
        // The step outputs are [2, 3, kC] and [2, 2, kC], so appending one whole output to the
        // other would mix the batch items. For b = 1 this takes floats 24 to 47 of the first and
        // 16 to 31 of the second.
        for (int b = 0; b < 2; ++b) {
            joined.insert(joined.end(), out[0].begin() + b * 3 * kC, out[0].begin() + (b + 1) * 3 * kC);
            joined.insert(joined.end(), out[1].begin() + b * 2 * kC, out[1].begin() + (b + 1) * 2 * kC);
        }
        EXPECT_LT(max_relative_error(joined, full), 1e-5) << "layout " << layout;
    }
}

// Causal masks for queries at positions first .. first + rows - 1 over `columns` cache rows.
std::vector<float> causal_mask(int64_t first, int64_t rows, int64_t columns) {
    // Masks are added to the scores before the softmax: minus infinity removes a key and 0 leaves
    // it as it was. Starting fully blocked means a column is visible only if the loop below opens
    // it.
    std::vector<float> mask(static_cast<size_t>(rows * columns), -std::numeric_limits<float>::infinity());
    for (int64_t r = 0; r < rows; ++r) {
        // Row r opens first + r + 1 columns, which includes the query's own. causal_mask(3, 2, 8)
        // opens columns 0 to 3, then 0 to 4. first + rows must not exceed columns, or the fill
        // runs past its row.
        std::fill(mask.begin() + r * columns, mask.begin() + r * columns + first + r + 1, 0.0f);
    }
    return mask;
}

// A cache of 8 rows holding junk is written in two chunks, each attending more rows than it fills (the
// rows beyond masked): the outputs are the full causal run's, and the first chunk's returned caches carry
// its rows to the second.
TEST(StreamingSelfAttention, chunks_written_into_a_cache_and_read_in_place_match_one_full_run) {
    // The 5 input positions leave 3 of the 8 cache rows unwritten, so junk is still present when
    // the second chunk attends the whole cache.
    constexpr int64_t kRows = 8;
    const auto x_values = random_values(5 * kC, 4);
    std::vector<float> full;
    {
        ModuleGraph g;
        const AttentionWeights w = make_weights(g, 1);
        full = g.compute(StreamingSelfAttentionModule::build({kC, kH}, g.ctx(), g.input({1, 5, kC}, x_values),
                                                             g.input_i32({5}, range(0, 5)), w, std::nullopt,
                                                             std::nullopt, std::nullopt)
                             .output);
    }
    ModuleGraph g;
    const AttentionWeights w = make_weights(g, 1);
    const AttentionConfig config(kC, kH);
    const TensorShape cache_shape{1, kRows, kH, kD};
    // The junk is drawn with a factor of 50, so a row leaking through the mask would shift the
    // output far beyond the tolerance. The chunk fills rows 0 to 2 but attends 4, which leaves row
    // 3 as junk that the mask must hide.
    const AttentionCache empty{g.input(cache_shape, random_values(kRows * kC, 7, 50.0f)),
                               g.input(cache_shape, random_values(kRows * kC, 8, 50.0f)), g.input_i64({3}, {0, 1, 2}),
                               4};
    const auto first = StreamingSelfAttentionModule::build_over_cache(
        config, g.ctx(), g.input({1, 3, kC}, {x_values.begin(), x_values.begin() + 3 * kC}),
        g.input_i32({3}, range(0, 3)), w, empty, g.input({1, 1, 3, 4}, causal_mask(0, 3, 4)));
    // The returned key has the shape of the whole cache, not of the 4 attended rows, so it can be
    // passed on as the next chunk's cache.
    EXPECT_EQ(first.key.shape, cache_shape);
    // The second chunk must start from the returned tensors, because its first three rows are read
    // from them. Rows 3 and 4 continue where the first chunk stopped, and all 8 rows are now
    // attended.
    const AttentionCache carried{first.key, first.value, g.input_i64({2}, {3, 4}), kRows};
    // Positions 3 and 4 equal the rows being written, and the mask starts at the same offset. It
    // opens 4 columns for the first query and 5 for the second, so rows 5 to 7 stay hidden.
    const auto second = StreamingSelfAttentionModule::build_over_cache(
        config, g.ctx(), g.input({1, 2, kC}, {x_values.begin() + 3 * kC, x_values.end()}),
        g.input_i32({2}, range(3, 2)), w, carried, g.input({1, 1, 2, kRows}, causal_mask(3, 2, kRows)));
    const auto out = g.compute({first.output, second.output});
    // With a batch of 1, the outputs can simply be appended in order of position.
    std::vector<float> joined = out[0];
    joined.insert(joined.end(), out[1].begin(), out[1].end());
    EXPECT_LT(max_relative_error(joined, full), 1e-5);
}

// Gives each refusal a cache request with a single intended fault. The key, value, row and mask
// tensors are shared, so an entry differs from a valid request by the field it replaces.
TEST(StreamingSelfAttention, malformed_caches_rows_and_batches_are_rejected_over_a_cache) {
    ModuleGraph g;
    const AttentionWeights w = make_weights(g, 1);
    const TensorShape cache_shape{1, 4, kH, kD};
    const LogicalTensor key = g.input(cache_shape, random_values(4 * kC, 2));
    const LogicalTensor value = g.input(cache_shape, random_values(4 * kC, 3));
    // The rows and heads match the key cache but the head width is 2 instead of 4, so the value
    // cache is refused for not having the key's shape.
    const LogicalTensor narrow = g.input({1, 4, kH, 2}, random_values(4 * kH * 2, 3));
    const LogicalTensor row = g.input_i64({1}, {0});
    const LogicalTensor row_i32 = g.input_i32({1}, {0});
    // Four columns fit a request that attends 4 rows. The last entry attends 3, which is within
    // the cache, and so gets as far as the mask check.
    const LogicalTensor mask = g.input({1, 1, 1, 4}, causal_mask(0, 1, 4));
    const struct {
        LogicalTensor input;
        AttentionCache cache;
        const char* message;
    } refusals[] = {
        {g.input({2, 1, kC}, random_values(2 * kC, 9)),
         {key, value, row, 4},
         "Streaming self-attention over a cache requires batch 1"},
        {g.input({1, 1, kC}, random_values(kC, 9)),
         {key, narrow, row, 4},
         "value_cache shape mismatch: expected [1, 4, 2, 4], got [1, 4, 2, 2]"},
        {g.input({1, 1, kC}, random_values(kC, 9)),
         {key, value, row_i32, 4},
         "Streaming self-attention cache rows must be I64 with one row per new position"},
        {g.input({1, 1, kC}, random_values(kC, 9)),
         {key, value, row, 5},
         "Streaming self-attention attended rows must lie within the cache"},
        {g.input({1, 1, kC}, random_values(kC, 9)),
         {key, value, row, 3},
         "Streaming self-attention mask must be F32 or F16 with 3 keys and at least 1 rows, broadcast over heads "
         "and batch"},
    };
    // The entry that attends 5 rows also disagrees with the 4-column mask, yet it expects the
    // message about the cache. The row range therefore has to be checked before the mask.
    for (const auto& r : refusals) {
        EXPECT_EQ(thrown_message([&] {
                      StreamingSelfAttentionModule::build_over_cache(
                          {kC, kH}, g.ctx(), r.input, g.input_i32({r.input.shape.dims[1]}, {0}), w, r.cache, mask);
                  }),
                  r.message);
    }
}

// Whether a node of `op` is among those `t` is computed from.
bool computed_with(const ggml_tensor* t, ggml_ext::AddedOp op, std::set<const ggml_tensor*>& seen) {
    // Null covers unused source slots. A tensor already in the set returns false without another
    // walk: a match there would have ended the search, and shared inputs would otherwise be walked
    // once per path. The caller must pass an empty set for each search.
    if (t == nullptr || !seen.insert(t).second) {
        return false;
    }
    // Tests the node itself before its sources, so a tensor produced directly by the op counts as
    // well.
    if (ggml_ext::added_op_of(t) == op) {
        return true;
    }
    for (const ggml_tensor* source : t->src) {
        if (computed_with(source, op, seen)) {
            return true;
        }
    }
    return false;
}

// Rows of a mask over `keys` keys for `rows` queries whose own key is past + r: each sees the `window`
// keys up to itself.
std::vector<float> window_mask(int64_t rows, int64_t keys, int64_t past, int64_t window) {
    std::vector<float> mask(static_cast<size_t>(rows * keys), -std::numeric_limits<float>::infinity());
    for (int64_t r = 0; r < rows; ++r) {
        // The lower bound is clamped because early rows have fewer than window keys behind them.
        // window_mask(7, 7, 0, 3) opens key 0 for row 0 and keys 2 to 4 for row 4; window_mask(5,
        // 11, 6, 4) opens keys 3 to 6 for row 0. past + rows must not exceed keys.
        for (int64_t k = std::max<int64_t>(0, past + r - window + 1); k <= past + r; ++k) {
            mask[r * keys + k] = 0.0f;
        }
    }
    return mask;
}

// Where the heads are a multiple of 16 wide, batch 1 attends its prefix or cache and its new rows in one
// fused node (BTHD prefixes, F32 masks); a BHTD prefix or an F16 mask keeps ggml's products. Either way
// the outputs and the returned keys and values are those of ggml's composition (the scalar cap).
TEST(StreamingSelfAttention, masked_attention_over_cached_rows_matches_ggmls_composition) {
    // c must equal heads * d. A width of 16 meets the condition for the fused node, which the
    // 4-wide heads used by the tests above do not.
    constexpr int64_t c = 32, heads = 2, d = 16;
    const auto weights = [](ModuleGraph& g) {
        AttentionWeights w;
        // The seed is local, so each call starts again at 60 and the capped and uncapped runs get
        // identical weights.
        uint32_t seed = 60;
        for (LinearWeights* lw : {&w.q_proj, &w.k_proj, &w.v_proj, &w.out_proj}) {
            lw->weight = g.input({c, c}, random_values(c * c, seed++, 0.4f));
            lw->bias = g.input({c}, random_values(c, seed++, 0.1f));
        }
        return w;
    };
    const AttentionConfig bthd(c, heads);
    const AttentionConfig bhtd(c, heads, true, 0, 0, kPrefixLayoutBHTD);
    // Holds a function rather than tensors because each case is built several times, in a new
    // graph and under a different level cap.
    struct Case {
        const char* label;
        bool fused;
        std::function<StreamingLayerOutput(ModuleGraph&)> build;
    };
    const std::vector<Case> cases = {
        {"steps over a cache filled in part", true,
         [&](ModuleGraph& g) {
             // Twelve rows exist, 10 are attended and rows 5 to 7 are written. Rows 0 to 4 act as
             // the past, rows 8 and 9 are attended but masked, and rows 10 and 11 are outside the
             // attended range.
             const TensorShape cache_shape{1, 12, heads, d};
             const AttentionCache cache{g.input(cache_shape, random_values(12 * c, 7, 2.0f)),
                                        g.input(cache_shape, random_values(12 * c, 8, 2.0f)),
                                        g.input_i64({3}, {5, 6, 7}), 10};
             return StreamingSelfAttentionModule::build_over_cache(
                 bthd, g.ctx(), g.input({1, 3, c}, random_values(3 * c, 9)), g.input_i32({3}, range(5, 3)), weights(g),
                 cache, g.input({1, 1, 3, 10}, causal_mask(5, 3, 10)));
         }},
        {"a chunk after a window of past rows", true,
         [&](ModuleGraph& g) {
             // Six past rows and 5 new ones give 11 keys, so positions start at 6 and the mask
             // takes 6 as its past. With a window of 4, the last query sees keys 7 to 10.
             const TensorShape past{1, 6, heads, d};
             return StreamingSelfAttentionModule::build(
                 bthd, g.ctx(), g.input({1, 5, c}, random_values(5 * c, 9)), g.input_i32({5}, range(6, 5)), weights(g),
                 g.input(past, random_values(6 * c, 10, 2.0f)), g.input(past, random_values(6 * c, 11, 2.0f)),
                 g.input({1, 1, 5, 11}, window_mask(5, 11, 6, 4)));
         }},
        {"a chunk without past", true,
         [&](ModuleGraph& g) {
             return StreamingSelfAttentionModule::build(bthd, g.ctx(), g.input({1, 7, c}, random_values(7 * c, 9)),
                                                        g.input_i32({7}, range(0, 7)), weights(g), std::nullopt,
                                                        std::nullopt, g.input({1, 1, 7, 7}, window_mask(7, 7, 0, 3)));
         }},
        {"a BHTD prefix", false,
         [&](ModuleGraph& g) {
             // Same sizes as the windowed case above but with heads before positions. The layout
             // is what is expected to keep this case off the fused node.
             const TensorShape past{1, heads, 6, d};
             return StreamingSelfAttentionModule::build(
                 bhtd, g.ctx(), g.input({1, 5, c}, random_values(5 * c, 9)), g.input_i32({5}, range(6, 5)), weights(g),
                 g.input(past, random_values(6 * c, 10, 2.0f)), g.input(past, random_values(6 * c, 11, 2.0f)),
                 g.input({1, 1, 5, 11}, window_mask(5, 11, 6, 4)));
         }},
        {"an F16 mask", false,
         [&](ModuleGraph& g) {
             // Repeats the case without past and changes only the mask's element type, which
             // isolates the type as the reason for not fusing.
             return StreamingSelfAttentionModule::build(
                 bthd, g.ctx(), g.input({1, 7, c}, random_values(7 * c, 9)), g.input_i32({7}, range(0, 7)), weights(g),
                 std::nullopt, std::nullopt, g.input({1, 1, 7, 7}, window_mask(7, 7, 0, 3), GGML_TYPE_F16));
         }},
    };
    // Searches the graph and computes it before g goes out of scope, as the tensors die with it.
    // The returned pair owns plain floats and outlives the graph.
    const auto run = [](const Case& k) {
        ModuleGraph g;
        const StreamingLayerOutput out = k.build(g);
        std::set<const ggml_tensor*> seen;
        const bool fused = computed_with(out.output.tensor, ggml_ext::AddedOp::cached_attention, seen);
        return std::pair{fused, g.compute({out.output, out.key, out.value}, 3)};
    };
    ggml_ext::test::for_each_level(
        {ggml_ext::CpuLevel::avx512, ggml_ext::CpuLevel::avx2}, ggml_ext::cached_attention_level,
        [&](ggml_ext::CpuLevel) {
            for (const Case& k : cases) {
                SCOPED_TRACE(k.label);
                std::vector<std::vector<float>> expected;
                {
                    // The cap lasts until the end of this block, so the graph is both built and
                    // computed under it. The run that is compared must stay outside the block, or
                    // it would take the same path as its reference.
                    const ggml_ext::test::ScopedLevelCap composition(ggml_ext::CpuLevel::scalar);
                    const auto [fused, values] = run(k);
                    // Without this check the reference could itself come from the fused node, and
                    // the comparison would prove nothing.
                    EXPECT_FALSE(fused);
                    expected = values;
                }
                const auto [fused, got] = run(k);
                EXPECT_EQ(fused, k.fused);
                // Result 0 is the attention output, 1 the returned keys and 2 the returned values.
                // Comparing the last two catches a path that attends correctly but hands on wrong
                // rows.
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_LT(max_relative_error(got[i], expected[i]), 1e-5) << "result " << i;
                }
            }
        });
}

// softmax(q . k / sqrt(D)) v per head and position in double, over qkv [T, 3C] row-major.
std::vector<float> packed_attention_reference(const std::vector<float>& qkv, int64_t positions, int64_t c,
                                              int64_t heads) {
    // heads must divide c. Each row of qkv holds c query columns, then c key columns, then c value
    // columns, and head h starts at h * d in each. For c = 128 and head 1 of 2, these are columns
    // 64, 192 and 320.
    const int64_t d = c / heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    std::vector<float> out(static_cast<size_t>(positions * c));
    std::vector<double> weights(static_cast<size_t>(positions));
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t t = 0; t < positions; ++t) {
            // The largest score is subtracted before the exponential. The biggest weight becomes
            // exp(0) = 1, which prevents overflow for large scores and keeps the total at 1 or
            // more, so the later division is never by zero.
            double largest = -INFINITY;
            for (int64_t s = 0; s < positions; ++s) {
                double dot = 0.0;
                for (int64_t j = 0; j < d; ++j) {
                    dot += double(qkv[t * 3 * c + h * d + j]) * qkv[s * 3 * c + c + h * d + j];
                }
                weights[s] = dot * scale;
                largest = std::max(largest, weights[s]);
            }
            double total = 0.0;
            // Replaces each score by its unnormalised weight while adding up the total. The
            // division by total is done once per output column instead of once per weight.
            for (double& w : weights) total += (w = std::exp(w - largest));
            for (int64_t j = 0; j < d; ++j) {
                double sum = 0.0;
                for (int64_t s = 0; s < positions; ++s) sum += weights[s] * qkv[s * 3 * c + 2 * c + h * d + j];
                out[t * c + h * d + j] = static_cast<float>(sum / total);
            }
        }
    }
    return out;
}

// The fused node where it can run (the CPU, a level with a form of it, heads of whole 64-column steps),
// ggml's flash attention everywhere else; both give the plain softmax attention.
TEST(PackedSelfAttention, attends_like_the_definition_on_every_path) {
    struct Case {
        const char* label;
        int64_t positions, c, heads;
        runtime::BackendKind backend;
        bool fused;  // expected when the level has a form of the node
    };
    // Head widths are 128 / 2 = 64 and 64 / 1 = 64 for the entries meant to fit the node, and 16 /
    // 2 = 8 for the narrow one. The Vulkan entry repeats the first sizes, so the backend is the
    // only difference.
    const std::vector<Case> cases = {
        {"64-column heads on the CPU", 37, 128, 2, runtime::BackendKind::cpu, true},
        {"a single position", 1, 64, 1, runtime::BackendKind::cpu, true},
        {"64-column heads elsewhere", 37, 128, 2, runtime::BackendKind::vulkan, false},
        {"narrow heads", 9, 16, 2, runtime::BackendKind::cpu, false},
    };
    for (const ggml_ext::CpuLevel level :
         {ggml_ext::CpuLevel::scalar, ggml_ext::CpuLevel::avx2, ggml_ext::CpuLevel::avx512}) {
        // Lives for the whole iteration, covering the support query, the build and the
        // computation. Asking for support before the cap was set could describe a different level
        // from the one used.
        const ggml_ext::test::ScopedLevelCap cap(level);
        const bool node_runs = ggml_ext::packed_attention_supported();
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(ggml_ext::cpu_level_name(level)) + ", " + k.label);
            // Scaled so that the softmax is far from uniform.
            const auto values = random_values(static_cast<size_t>(k.positions * 3 * k.c), 41, 3.0f);
            ModuleGraph g(k.backend);
            const LogicalTensor out = PackedSelfAttentionModule::build(AttentionConfig(k.c, k.heads), g.ctx(),
                                                                       g.input({k.positions, 3 * k.c}, values));
            EXPECT_EQ(out.shape, TensorShape({k.positions, k.c}));
            // Compares two truth values, so it fails both when the node is missing where it can
            // run and when it appears where it should not.
            EXPECT_EQ(ggml_ext::added_op_of(out.tensor) == ggml_ext::AddedOp::packed_attention, k.fused && node_runs);
            EXPECT_LT(
                max_relative_error(g.compute(out, 3), packed_attention_reference(values, k.positions, k.c, k.heads)),
                1e-5);
        }
    }
}

// Each input breaks one property of the projection. 3 * 128 + 1 = 385 is one column too wide, the
// rank 3 input has the right last size, and the F16 input has the right shape.
TEST(PackedSelfAttention, malformed_projections_are_rejected) {
    ModuleGraph g;
    const AttentionConfig config(128, 2);
    const auto attend = [&](const LogicalTensor& qkv) { PackedSelfAttentionModule::build(config, g.ctx(), qkv); };
    EXPECT_EQ(thrown_message([&] {
                  attend(g.input({4, 3 * 128 + 1}, random_values(4 * 385, 1)));
              }),
              "qkv last dimension mismatch: expected 384, got 385");
    EXPECT_EQ(thrown_message([&] {
                  attend(g.input({2, 4, 384}, random_values(8 * 384, 1)));
              }),
              "qkv rank mismatch: expected between 2 and 2, got 3");
    EXPECT_EQ(thrown_message([&] {
                  attend(g.input({4, 384}, random_values(4 * 384, 1), GGML_TYPE_F16));
              }),
              "Packed self-attention qkv must be F32");
}

}  // namespace
}  // namespace engine::modules
