/*
 * Checks the fast 1-D convolution and the column-building step it offers on its own. The
 * convolution is compared with plain loops within a tolerance, while the columns are compared
 * exactly, with ggml's own im2col, with columns built from a joined history, or with values
 * written out by hand. One table of shapes serves both the convolution test and the im2col test,
 * so a new row runs through both. The last test looks only at how nodes are named and recognised,
 * and computes nothing.
 */
#include "ggml-ext/conv_1d_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

using test::OpGraph;

struct ConvCase {
    int64_t n, ic, oc, il, k;
    int s0, p0, d0;
    ggml_type kernel_type;
};

std::string describe(const ConvCase& c, int threads) {
    return "N=" + std::to_string(c.n) + " IC=" + std::to_string(c.ic) + " OC=" + std::to_string(c.oc) +
           " IL=" + std::to_string(c.il) + " K=" + std::to_string(c.k) + " s0=" + std::to_string(c.s0) +
           " p0=" + std::to_string(c.p0) + " d0=" + std::to_string(c.d0) + " kernel=" + ggml_type_name(c.kernel_type) +
           " threads=" + std::to_string(threads);
}

int64_t output_length(const ConvCase& c) {
    // The division rounds down: 12 frames, 4 taps, stride 3, padding 1 and dilation 2 give (12 + 2
    // - 6 - 1) / 3 + 1 = 2 + 1 = 3. The padded input must be at least as long as the dilated
    // kernel, as it is in each table row; below that the truncating division no longer gives a
    // meaningful length.
    return (c.il + 2 * c.p0 - c.d0 * (c.k - 1) - 1) / c.s0 + 1;
}

// Plain-loop convolution, logical layouts kernel [OC, IC, K], input [N, IC, IL] -> [N, OC, OL].
std::vector<float> reference_conv(const ConvCase& c, const std::vector<float>& w, const std::vector<float>& x) {
    const int64_t ol = output_length(c);
    std::vector<float> y(static_cast<size_t>(c.n * c.oc * ol), 0.0f);
    for (int64_t n = 0; n < c.n; ++n) {
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t t = 0; t < ol; ++t) {
                double sum = 0.0;
                for (int64_t i = 0; i < c.ic; ++i) {
                    for (int64_t k = 0; k < c.k; ++k) {
                        // Positions in the padding are skipped, which is the same as reading zeros
                        // there. The row index n * IC + i keeps the batches apart.
                        const int64_t pos = t * c.s0 + k * c.d0 - c.p0;
                        if (pos >= 0 && pos < c.il) {
                            sum += double(w[(o * c.ic + i) * c.k + k]) * x[(n * c.ic + i) * c.il + pos];
                        }
                    }
                }
                y[(n * c.oc + o) * ol + t] = static_cast<float>(sum);
            }
        }
    }
    return y;
}

// The row with 6 frames and padding 9 has 22 outputs, of which the first 7 and the last 7 see only
// padding. The shape with 33 input and 17 output channels comes in both kernel types, so the two
// paths can be compared on the same sizes.
const ConvCase kConvCases[] = {
    {1, 1, 1, 5, 3, 1, 1, 1, GGML_TYPE_F32},    {1, 4, 3, 17, 3, 1, 0, 1, GGML_TYPE_F32},
    {2, 5, 6, 23, 5, 2, 2, 1, GGML_TYPE_F32},   {3, 7, 4, 31, 3, 1, 3, 3, GGML_TYPE_F32},
    {1, 16, 8, 40, 11, 1, 5, 1, GGML_TYPE_F32}, {2, 3, 5, 12, 4, 3, 1, 2, GGML_TYPE_F32},
    {1, 2, 2, 6, 3, 1, 9, 1, GGML_TYPE_F32},    {1, 9, 5, 19, 1, 1, 0, 1, GGML_TYPE_F32},
    {1, 4, 3, 17, 3, 1, 1, 1, GGML_TYPE_F16},   {2, 6, 4, 21, 5, 2, 2, 2, GGML_TYPE_F16},
    {1, 33, 17, 64, 7, 1, 3, 1, GGML_TYPE_F16}, {1, 33, 17, 64, 7, 1, 3, 1, GGML_TYPE_F32},
    {2, 12, 6, 40, 5, 1, 2, 1, GGML_TYPE_F32},  {1, 8, 4, 30, 3, 2, 0, 1, GGML_TYPE_F32},
    {1, 24, 8, 50, 3, 1, 0, 1, GGML_TYPE_F16},  {2, 10, 4, 16, 1, 1, 0, 1, GGML_TYPE_F16},
};

TEST(Conv1dFast, matches_a_plain_loop_convolution_for_a_table_of_shapes_and_thread_counts) {
    for (const ConvCase& c : kConvCases) {
        for (const int threads : {1, 3}) {
            const auto w = test::random_values(static_cast<size_t>(c.oc * c.ic * c.k), 11);
            const auto x = test::random_values(static_cast<size_t>(c.n * c.ic * c.il), 12);
            OpGraph g;
            // ggml lists the fastest-varying dimension first, so {K, IC, OC} is the same memory
            // order as the [OC, IC, K] indexing of the reference.
            ggml_tensor* kernel = g.input(c.kernel_type, {c.k, c.ic, c.oc}, w);
            ggml_tensor* input = g.input(GGML_TYPE_F32, {c.il, c.ic, c.n}, x);
            ggml_tensor* y = ggml_conv_1d_fast(g.ctx(), kernel, input, c.s0, c.p0, c.d0);
            ASSERT_TRUE(g.compute({y}, threads)) << describe(c, threads);
            ASSERT_EQ(y->type, GGML_TYPE_F32);
            ASSERT_EQ(y->ne[0], output_length(c)) << describe(c, threads);
            ASSERT_EQ(y->ne[1], c.oc);
            ASSERT_EQ(y->ne[2], c.n);

            // With an F16 kernel the columns hold the input rounded to half precision.
            const bool half = c.kernel_type == GGML_TYPE_F16;
            const auto expected =
                half ? reference_conv(c, test::round_to_f16(w), test::round_to_f16(x)) : reference_conv(c, w, x);
            const auto actual = OpGraph::read(y);
            const float tolerance = half ? 1e-3f : 1e-5f;
            for (size_t i = 0; i < expected.size(); ++i) {
                // The tolerance is absolute up to a magnitude of 1 and relative above it: an
                // expected 4 allows 4e-3 with an F16 kernel and 4e-5 with F32.
                ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i])))
                    << describe(c, threads) << " element " << i;
            }
        }
    }
}

TEST(Conv1dFast, columns_equal_ggml_im2col_including_rows_that_lie_wholly_in_the_padding) {
    for (const ConvCase& c : kConvCases) {
        const auto x = test::random_values(static_cast<size_t>(c.n * c.ic * c.il), 5);
        OpGraph g;
        // The columns depend on the kernel's shape and not on its values, so ones will do.
        ggml_tensor* kernel = g.input(c.kernel_type, {c.k, c.ic, c.oc}, std::vector<float>(c.k * c.ic * c.oc, 1.0f));
        ggml_tensor* input = g.input(GGML_TYPE_F32, {c.il, c.ic, c.n}, x);
        ggml_tensor* fast = ggml_im2col_fast_1d(g.ctx(), kernel, input, c.s0, c.p0, c.d0);
        // The zeros are the stride, padding and dilation of the second dimension, which ggml
        // ignores when is_2D is false. The destination type follows the kernel so that both nodes
        // produce the same type.
        ggml_tensor* plain = ggml_im2col(g.ctx(), kernel, input, c.s0, 0, c.p0, 0, c.d0, 0, false, c.kernel_type);
        ASSERT_TRUE(g.compute({fast, plain}, 2)) << describe(c, 2);
        ASSERT_EQ(fast->type, c.kernel_type);
        for (int d = 0; d < 4; ++d) {
            ASSERT_EQ(fast->ne[d], plain->ne[d]) << describe(c, 2);
        }
        EXPECT_EQ(OpGraph::read(fast), OpGraph::read(plain)) << describe(c, 2);
    }
}

struct HistoryCase {
    int64_t ic, h, il, k;
    int d0;
    ggml_type kernel_type;
    int threads;
};

// Columns over a history and a chunk read in place equal the columns of their join: the decoder's
// causal shapes, a chunk shorter than the history, dilation, half-precision columns, more workers than
// channels.
TEST(Conv1dFast, history_columns_equal_the_columns_of_history_and_chunk_joined) {
    // In each row H = d0 (K - 1), so there are exactly IL columns, one per new frame. The dilated
    // row has 2 * 2 = 4 history frames, and the row with a one-frame chunk joins 2 + 1 frames into
    // a single 3-tap column.
    const HistoryCase cases[] = {
        {8, 2, 20, 3, 1, GGML_TYPE_F32, 2}, {16, 6, 9, 7, 1, GGML_TYPE_F32, 3}, {5, 2, 1, 3, 1, GGML_TYPE_F32, 1},
        {4, 4, 6, 3, 2, GGML_TYPE_F32, 2},  {6, 2, 11, 3, 1, GGML_TYPE_F16, 2}, {3, 2, 7, 3, 1, GGML_TYPE_F32, 8},
    };
    for (const HistoryCase& c : cases) {
        const std::string label = "IC=" + std::to_string(c.ic) + " H=" + std::to_string(c.h) +
                                  " IL=" + std::to_string(c.il) + " K=" + std::to_string(c.k) +
                                  " d0=" + std::to_string(c.d0) + " kernel=" + ggml_type_name(c.kernel_type) +
                                  " threads=" + std::to_string(c.threads);
        OpGraph g;
        ggml_tensor* kernel =
            g.input(c.kernel_type, {c.k, c.ic, 1}, std::vector<float>(static_cast<size_t>(c.k * c.ic), 1.0f));
        ggml_tensor* history =
            g.input(GGML_TYPE_F32, {c.h, c.ic, 1}, test::random_values(static_cast<size_t>(c.h * c.ic), 61));
        ggml_tensor* input =
            g.input(GGML_TYPE_F32, {c.il, c.ic, 1}, test::random_values(static_cast<size_t>(c.il * c.ic), 62));
        ggml_tensor* in_place = ggml_im2col_fast_1d_history(g.ctx(), kernel, history, input, c.d0);
        // Dimension 0 is time, so the history comes directly before the chunk in each channel. The
        // joined form then runs with stride 1 and no padding, because the history takes the place
        // of left padding.
        ggml_tensor* joined = ggml_im2col_fast_1d(g.ctx(), kernel, ggml_concat(g.ctx(), history, input, 0), 1, 0, c.d0);
        EXPECT_TRUE(is_im2col_fast_1d_node(in_place)) << label;
        ASSERT_TRUE(g.compute({in_place, joined}, c.threads)) << label;
        for (int d = 0; d < 4; ++d) {
            ASSERT_EQ(in_place->ne[d], joined->ne[d]) << label;
        }
        EXPECT_EQ(OpGraph::read(in_place), OpGraph::read(joined)) << label;
    }
}

TEST(Conv1dFast, edge_positions_of_a_padded_kernel_read_zero_taps) {
    OpGraph g;
    ggml_tensor* kernel = g.input(GGML_TYPE_F32, {3, 1, 1}, {1, 1, 1});
    ggml_tensor* input = g.input(GGML_TYPE_F32, {5, 1, 1}, {1, 2, 3, 4, 5});
    ggml_tensor* columns = ggml_im2col_fast_1d(g.ctx(), kernel, input, 1, 1, 1);
    ASSERT_TRUE(g.compute({columns}, 1));
    ASSERT_EQ(columns->ne[1], 5);
    // Three values per column: column 0 covers positions -1, 0, 1 and reads 0, 1, 2; column 4
    // covers 3, 4, 5 and reads 4, 5, 0.
    EXPECT_EQ(OpGraph::read(columns), (std::vector<float>{0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 0}));
}

TEST(Conv1dFast, an_f16_input_is_accepted_for_half_precision_columns) {
    const std::vector<float> x = {0.5f, -1.25f, 2.0f, 3.5f, -0.75f, 1.0f};
    OpGraph g;
    ggml_tensor* kernel = g.input(GGML_TYPE_F16, {2, 2, 1}, {1, 1, 1, 1});
    ggml_tensor* input = g.input(GGML_TYPE_F16, {3, 2, 1}, x);
    ggml_tensor* columns = ggml_im2col_fast_1d(g.ctx(), kernel, input, 1, 0, 1);
    ASSERT_TRUE(g.compute({columns}, 2));
    // A column holds the taps of channel 0 and then those of channel 1: column 0 is 0.5, -1.25 and
    // 3.5, -0.75, and column 1 starts one frame later. Half precision represents all these inputs
    // exactly, so the comparison can be exact.
    EXPECT_EQ(OpGraph::read(columns), (std::vector<float>{0.5f, -1.25f, 3.5f, -0.75f, -1.25f, 2.0f, -0.75f, 1.0f}));
}

TEST(AddedOps, nodes_of_the_added_operators_report_their_own_names) {
    OpGraph g;
    ggml_tensor* kernel = g.input(GGML_TYPE_F32, {3, 2, 4}, {});
    ggml_tensor* input = g.input(GGML_TYPE_F32, {8, 2, 1}, {});
    ggml_tensor* columns = ggml_im2col_fast_1d(g.ctx(), kernel, input, 1, 0, 1);
    EXPECT_STREQ(node_op_name(columns), "IM2COL_FAST_1D");
    EXPECT_EQ(added_op_of(columns), AddedOp::im2col_fast_1d);
    EXPECT_STREQ(added_op_symbol(AddedOp::im2col_fast_1d), "im2col(x)");
    EXPECT_STREQ(node_op_name(ggml_add(g.ctx(), input, input)), "ADD");
    // A built-in ggml node must give an empty result, so callers can tell the added operators from
    // ggml's own.
    EXPECT_FALSE(added_op_of(ggml_add(g.ctx(), input, input)).has_value());
}

}  // namespace
}  // namespace engine::ggml_ext
