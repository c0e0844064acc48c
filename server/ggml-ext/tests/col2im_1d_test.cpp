/*
 * Checks the 1-D overlap-add operator, in its plain and its streaming form, against sums worked
 * out here. Each test builds its inputs in an OpGraph, creates the node, computes it with a chosen
 * thread count and reads the result back. `reference` supplies the expected sums for both forms:
 * the plain test calls it with the case's padding, the streaming test with padding 0, and then
 * cuts each channel's row into a finished head and a tail to carry. Results hold one row of
 * samples per channel.
 */
#include "ggml-ext/col2im_1d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

using test::OpGraph;

// The result length is K + s0 (L - 1) - 2 p0 and sizes the buffers below, so a new row must keep
// it positive. The first row of the table gives 4 + 2 * 2 - 2 = 6.
struct Col2ImCase {
    int64_t oc, k, l;
    int s0, p0;
};

std::string describe(const Col2ImCase& c, int threads) {
    return "oc=" + std::to_string(c.oc) + " K=" + std::to_string(c.k) + " L=" + std::to_string(c.l) +
           " s0=" + std::to_string(c.s0) + " p0=" + std::to_string(c.p0) + " threads=" + std::to_string(threads);
}

// Plain loop over the columns a[t][o K + k] (ggml ne [oc K, L]) -> result[o][n] (ne [Lout, oc]).
std::vector<float> reference(const Col2ImCase& c, const std::vector<float>& a, int64_t l_out) {
    std::vector<double> sums(static_cast<size_t>(c.oc * l_out), 0.0);
    for (int64_t t = 0; t < c.l; ++t) {
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t k = 0; k < c.k; ++k) {
                // Tap k of column t lands at t s0 + k, shifted left by the padding. With p0 1, tap
                // 0 of column 0 lands at -1 and is dropped. Without the range test below, such a
                // tap would be added to the neighbouring channel's row or outside the buffer.
                const int64_t n = t * c.s0 + k - c.p0;
                if (n >= 0 && n < l_out) {
                    sums[o * l_out + n] += a[(t * c.oc + o) * c.k + k];
                }
            }
        }
    }
    return std::vector<float>(sums.begin(), sums.end());
}

TEST(Col2Im1d, overlap_add_matches_a_plain_loop_for_a_table_of_shapes_and_thread_counts) {
    const Col2ImCase cases[] = {{2, 4, 3, 2, 1}, {1, 1, 5, 1, 0},  {3, 5, 7, 2, 0},   {4, 8, 9, 4, 2},
                                {5, 3, 4, 3, 0}, {7, 6, 11, 1, 2}, {16, 10, 20, 5, 3}};
    // F32 columns take the channel-block loop, F16 columns the generic one (the result in F16 too).
    for (const Col2ImCase& c : cases) {
        for (const auto& [type, threads] : {std::pair{GGML_TYPE_F32, 1}, std::pair{GGML_TYPE_F32, 4},
                                            std::pair{GGML_TYPE_F16, 1}, std::pair{GGML_TYPE_F16, 4}}) {
            const bool half = type == GGML_TYPE_F16;
            auto a_values = test::random_values(static_cast<size_t>(c.oc * c.k * c.l), 21);
            // The reference reads a_values as well, so they are rounded before either side uses
            // them; otherwise the input's rounding would count as an error of the operator.
            if (half) {
                a_values = test::round_to_f16(a_values);
            }
            OpGraph g;
            ggml_tensor* a = g.input(type, {c.oc * c.k, c.l}, a_values);
            ggml_tensor* y = ggml_ext::ggml_col2im_1d(g.ctx(), a, c.s0, static_cast<int>(c.oc), c.p0);
            const int64_t l_out = c.k + c.s0 * (c.l - 1) - 2 * c.p0;
            // The shape is checked before the values because the loop below indexes the result by
            // the size of the expected vector.
            ASSERT_EQ(y->ne[0], l_out) << describe(c, threads);
            ASSERT_EQ(y->ne[1], c.oc);
            ASSERT_TRUE(g.compute({y}, threads)) << describe(c, threads);
            const auto expected = reference(c, a_values, l_out);
            const auto actual = OpGraph::read(y);
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_NEAR(actual[i], expected[i], (half ? 1e-3f : 1e-5f) * std::max(1.0f, std::fabs(expected[i])))
                    << describe(c, threads) << " " << ggml_type_name(type) << " element " << i;
            }
        }
    }
}

TEST(Col2Im1d, each_position_sums_the_taps_that_land_on_it) {
    // oc 2, K 4, L 3, s0 2, p0 1: Lout = 4 + 2 * 2 - 2 = 6; every column value is 1, so each output
    // counts the (t, k) pairs with 2 t + k - 1 = n.
    OpGraph g;
    ggml_tensor* a = g.input(GGML_TYPE_F32, {8, 3}, std::vector<float>(24, 1.0f));
    ggml_tensor* y = ggml_ext::ggml_col2im_1d(g.ctx(), a, 2, 2, 1);
    ASSERT_TRUE(g.compute({y}, 2));
    EXPECT_EQ(OpGraph::read(y), (std::vector<float>{1, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1}));
    EXPECT_STREQ(node_op_name(y), "COL2IM_1D");
    EXPECT_STREQ(added_op_symbol(AddedOp::col2im_1d), "col2im_1d(x)");
}

struct StreamCase {
    int64_t oc, k, l;
    int s0;
    bool bias;
    int threads;
};

// The streaming form against the plain overlap-add of one chunk with the carry added onto its head and
// the last K - s0 frames cut off as the next carry, bias counted once: a table over the decoder's
// stage shapes, one-frame chunks, a carry shorter than the stride, no bias, and more workers than
// channels.
TEST(Col2Im1d, stream_chunk_adds_the_carry_to_its_head_and_hands_on_its_tail_without_bias) {
    const StreamCase cases[] = {{8, 12, 5, 6, true, 2}, {6, 10, 3, 5, true, 3}, {4, 8, 7, 4, true, 1},
                                {5, 8, 1, 4, true, 2},  {3, 5, 4, 3, true, 2},  {7, 12, 2, 6, false, 4},
                                {2, 4, 3, 2, true, 8}};
    for (const StreamCase& c : cases) {
        const std::string label = "oc=" + std::to_string(c.oc) + " K=" + std::to_string(c.k) +
                                  " L=" + std::to_string(c.l) + " s0=" + std::to_string(c.s0) +
                                  " bias=" + std::to_string(c.bias) + " threads=" + std::to_string(c.threads);
        const int64_t kept = c.l * c.s0;
        // kept + carried is the whole unpadded length: for K 12, L 5, s0 6 it is 30 + 6 = 36 = 12
        // + 6 * 4. The next chunk's first column starts at frame 30, so only the last 6 frames can
        // still receive sums.
        const int64_t carried = c.k - c.s0;
        const auto a_values = test::random_values(static_cast<size_t>(c.oc * c.k * c.l), 51);
        const auto carry_values = test::random_values(static_cast<size_t>(c.oc * carried), 52);
        const auto bias_values = test::random_values(static_cast<size_t>(c.oc), 53);
        OpGraph g;
        ggml_tensor* a = g.input(GGML_TYPE_F32, {c.oc * c.k, c.l}, a_values);
        ggml_tensor* carry = g.input(GGML_TYPE_F32, {carried, c.oc}, carry_values);
        ggml_tensor* bias = c.bias ? g.input(GGML_TYPE_F32, {c.oc}, bias_values) : nullptr;
        ggml_tensor* y = ggml_col2im_1d_stream(g.ctx(), a, carry, bias, c.s0, static_cast<int>(c.oc));
        ASSERT_EQ(ggml_nelements(y), c.oc * (kept + carried)) << label;
        EXPECT_TRUE(is_col2im_1d_node(y)) << label;
        ASSERT_TRUE(g.compute({y}, c.threads)) << label;

        const int64_t l_out = c.k + c.s0 * (c.l - 1);
        const auto sums = reference({c.oc, c.k, c.l, c.s0, 0}, a_values, l_out);
        std::vector<float> expected(static_cast<size_t>(c.oc * (kept + carried)));
        for (int64_t o = 0; o < c.oc; ++o) {
            const float b = c.bias ? bias_values[o] : 0.0f;
            for (int64_t n = 0; n < kept; ++n) {
                // The carry reaches only the first K - s0 frames. Each table row has K - s0 <= L
                // s0; a longer carry would be used only in part here.
                expected[o * kept + n] = sums[o * l_out + n] + b + (n < carried ? carry_values[o * carried + n] : 0.0f);
            }
            for (int64_t j = 0; j < carried; ++j) {
                // The tails follow the heads of all the channels, not each its own head. They
                // leave out the bias, which the next chunk adds when these frames become its head.
                expected[c.oc * kept + o * carried + j] = sums[o * l_out + kept + j];
            }
        }
        test::expect_all_near(OpGraph::read(y), expected, 1e-5, label);
    }
}

}  // namespace
}  // namespace engine::ggml_ext
