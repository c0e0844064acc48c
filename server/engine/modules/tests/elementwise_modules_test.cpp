/*
 * Tests the elementwise modules in two ways: bad operands and settings must fail at build with an
 * exact message, and good ones must compute values that match formulas evaluated in double. The
 * second test builds eleven outputs in one graph and computes them together, so each index into
 * the result follows the order of that list.
 */
#include "engine/modules/elementwise_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/modules/layout_modules.h"
#include "engine/modules/tests/module_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::ModuleGraph;

TEST(ElementwiseModules, operand_shapes_must_match_exactly_and_the_mode_is_checked_first) {
    ModuleGraph g;
    const LogicalTensor a = g.input({2, 3}, std::vector<float>(6, 1.0f));
    const LogicalTensor b = g.input({3, 2}, std::vector<float>(6, 1.0f));
    // Both shapes hold six values, so comparing element counts would let this pair through; the
    // dimensions themselves have to be compared.
    EXPECT_EQ(thrown_message([&] { AddModule().build(g.ctx(), a, b); }),
              "Add rhs shape mismatch: expected [2, 3], got [3, 2]");
    EXPECT_EQ(thrown_message([&] { AddModule().build(g.ctx(), a, LogicalTensor{}); }), "Add rhs is invalid");
    EXPECT_EQ(thrown_message([&] { MulModule().build(g.ctx(), a, b); }),
              "Mul rhs shape mismatch: expected [2, 3], got [3, 2]");
    EXPECT_EQ(thrown_message([&] { ResidualAddModule().build(g.ctx(), a, b); }),
              "ResidualAdd residual shape mismatch: expected [2, 3], got [3, 2]");
    // The context here is default-constructed, which the ReLU case below shows is an error by
    // itself. Getting the mode message instead proves that the mode is checked before the context.
    EXPECT_EQ(thrown_message([&] { GELUModule({3}).build(ModuleBuildContext{}, a); }),
              "Unsupported GELU approximation mode");
    EXPECT_EQ(thrown_message([&] { ReLUModule().build(ModuleBuildContext{}, a); }), "ModuleBuildContext.ggml is null");
    EXPECT_EQ(thrown_message([&] { TanhModule().build(g.ctx(), LogicalTensor{}); }), "input is invalid");
}

TEST(ElementwiseModules, activations_and_operands_taken_from_strided_views_give_reference_values) {
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor input = g.input({2, 3}, x);
    // A non-contiguous operand: column 1..2 of a [2, 4] tensor.
    const LogicalTensor wide = g.input({2, 4}, {9, 1, 2, 9, 9, 3, 4, 9});
    // The slice holds 1, 2 and 3, 4, with rows still four floats apart. Code that ignored the
    // stride would read 1, 2, 9, 9.
    const LogicalTensor cols = SliceModule({1, 1, 2}).build(ctx, wide);
    const LogicalTensor pair = g.input({2, 2}, {10, 20, 30, 40});

    // The strided operand is on the left of Add and on the right of Mul, so both sides are
    // covered.
    const std::vector<LogicalTensor> outs = {
        ReLUModule().build(ctx, input),     SigmoidModule().build(ctx, input), TanhModule().build(ctx, input),
        SiLUModule().build(ctx, input),     ELUModule().build(ctx, input),     GELUModule({0}).build(ctx, input),
        GELUModule({1}).build(ctx, input),  GELUModule({2}).build(ctx, input), AddModule().build(ctx, cols, pair),
        MulModule().build(ctx, pair, cols), SqrtModule().build(ctx, pair),
    };
    const auto r = g.compute(outs);
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double sig = 1.0 / (1.0 + std::exp(-v));
        EXPECT_NEAR(r[0][i], std::max(0.0, v), 1e-6);
        EXPECT_NEAR(r[1][i], sig, 1e-6);
        EXPECT_NEAR(r[2][i], std::tanh(v), 1e-6);
        EXPECT_NEAR(r[3][i], v * sig, 1e-6);
        EXPECT_NEAR(r[4][i], v > 0 ? v : std::expm1(v), 1e-6);
        EXPECT_NEAR(r[5][i], 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))), 1e-5);
        // The tanh form of GELU: at v = 1, inner is about 0.8336 and the result about 0.8412. The
        // sigmoid form below gives about 0.8458 there, a gap wider than the 1e-3 tolerance, so
        // swapping modes 1 and 2 would fail.
        const double inner = std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v);
        EXPECT_NEAR(r[6][i], 0.5 * v * (1.0 + std::tanh(inner)), 1e-3);
        EXPECT_NEAR(r[7][i], v / (1.0 + std::exp(-1.702 * v)), 1e-3);
    }
    // Small whole numbers are exact in float, so sums and products are compared without a
    // tolerance.
    EXPECT_EQ(r[8], (std::vector<float>{11, 22, 33, 44}));
    EXPECT_EQ(r[9], (std::vector<float>{10, 40, 90, 160}));
    EXPECT_NEAR(r[10][3], std::sqrt(40.0), 1e-5);
}

}  // namespace
}  // namespace engine::modules
