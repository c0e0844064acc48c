/*
 * Checks that the LSTM cell builder returns state of the right shapes, names the first mismatched
 * tensor in its message, and keeps a zero state at zero under zero weights. Cell pairs a graph
 * with zero-filled weights, and each test declares its inputs on that same graph before building a
 * step, because the step's nodes and its weights have to share it.
 */
#include "engine/modules/lstm_cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::ModuleGraph;

struct Cell {
    ModuleGraph g;
    LSTMCellWeights weights;
    // A single matrix holds the rows for the three gates and the candidate, hence 4 * h.
    // weight_ih_in replaces only the column count of weight_ih, to produce a deliberately wrong
    // shape; a negative value means the regular input size.
    explicit Cell(int64_t i, int64_t h, int64_t weight_ih_in = -1) {
        const int64_t in = weight_ih_in < 0 ? i : weight_ih_in;
        weights = {g.input({4 * h, in}, std::vector<float>(4 * h * in, 0.0f)),
                   g.input({4 * h, h}, std::vector<float>(4 * h * h, 0.0f)),
                   g.input({4 * h}, std::vector<float>(4 * h, 0.0f)),
                   g.input({4 * h}, std::vector<float>(4 * h, 0.0f))};
    }
};

TEST(LSTMCellModule, shapes_are_checked_in_order_with_their_names) {
    EXPECT_EQ(thrown_message([] { LSTMCellConfig(0, 4); }), "LSTMCellConfig dimensions must be positive");
    Cell c(64, 64);
    const LSTMCellModule lstm({64, 64});
    const LogicalTensor x = c.g.input({1, 64}, std::vector<float>(64, 1.0f));
    const LogicalTensor h = c.g.input({1, 64}, std::vector<float>(64, 0.0f));
    const LogicalTensor h32 = c.g.input({1, 32}, std::vector<float>(32, 0.0f));
    const auto state = lstm.build(c.g.ctx(), x, h, h, c.weights);
    EXPECT_EQ(state.hidden.shape, TensorShape({1, 64}));
    EXPECT_EQ(state.cell.shape, TensorShape({1, 64}));
    EXPECT_EQ(thrown_message([&] { lstm.build(c.g.ctx(), x, h32, h, c.weights); }),
              "hidden shape mismatch: expected [1, 64], got [1, 32]");
    // Gives weight_ih 4 * 64 = 256 rows but 32 columns instead of 64, with the other weights and
    // the inputs correct.
    Cell wrong(64, 64, 32);
    const LogicalTensor wx = wrong.g.input({1, 64}, std::vector<float>(64, 1.0f));
    const LogicalTensor wh = wrong.g.input({1, 64}, std::vector<float>(64, 0.0f));
    EXPECT_EQ(thrown_message([&] { lstm.build(wrong.g.ctx(), wx, wh, wh, wrong.weights); }),
              "weight_ih shape mismatch: expected [256, 64], got [256, 32]");
}

TEST(LSTMCellModule, zero_weights_from_a_zero_state_keep_the_state_zero) {
    // i = f = o = 0.5 and g = 0, so c' = 0.5 * 0 + 0.5 * 0 and h' = 0.5 tanh(0).
    Cell c(3, 2);
    // The input is deliberately nonzero: the zeros in the result must come from the weights.
    const LogicalTensor x = c.g.input({2, 3}, {1, 2, 3, 4, 5, 6});
    const LogicalTensor zero = c.g.input({2, 2}, {0, 0, 0, 0});
    const auto state = LSTMCellModule({3, 2}).build(c.g.ctx(), x, zero, zero, c.weights);
    const auto out = c.g.compute({state.hidden, state.cell});
    EXPECT_EQ(out[0], std::vector<float>(4, 0.0f));
    EXPECT_EQ(out[1], std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace engine::modules
