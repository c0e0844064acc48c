#include "engine/modules/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::max_relative_error;
using test::ModuleGraph;
using test::random_values;

TEST(LinearModule, shapes_and_bias_rules_follow_the_configuration) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor w = g.input({8, 16}, random_values(128, 1));
    const LogicalTensor wt = g.input({16, 8}, random_values(128, 1));
    const LogicalTensor bias = g.input({8}, random_values(8, 2));
    const LinearModule with_bias({16, 8, true});
    EXPECT_EQ(with_bias.build(ctx, g.input({2, 5, 16}, random_values(160, 3)), {w, bias}).shape,
              TensorShape({2, 5, 8}));
    EXPECT_EQ(with_bias.build(ctx, g.input({16}, random_values(16, 3)), {w, bias}).shape, TensorShape({8}));
    const LogicalTensor x15 = g.input({2, 5, 15}, random_values(150, 3));
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, x15, {w, bias});
              }),
              "input last dimension mismatch: expected 16, got 15");
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, g.input({16}, random_values(16, 3)), {w, {}});
              }),
              "bias is required when LinearConfig.use_bias is true");
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, g.input({16}, random_values(16, 3)), {wt, bias});
              }),
              "weight shape mismatch: expected [8, 16], got [16, 8]");
    EXPECT_EQ(thrown_message([] { LinearConfig(0, 4); }), "LinearConfig features must be positive");
}

TEST(LinearModule, projects_every_row_and_ignores_a_bias_it_was_not_configured_for) {
    const auto xv = random_values(2 * 3 * 4, 5);
    const auto wv = random_values(3 * 4, 6);
    const std::vector<float> bv = {1, 2, 3};
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 3, 4}, xv);
    const LogicalTensor w = g.input({3, 4}, wv);
    const LogicalTensor b = g.input({3}, bv);
    const LogicalTensor biased = LinearModule({4, 3, true, 10}).build(g.ctx(), x, {w, b});
    const LogicalTensor unbiased = LinearModule({4, 3, false}).build(g.ctx(), x, {w, b});
    const auto out = g.compute({biased, unbiased});
    std::vector<float> expected_plain, expected_biased;
    for (int row = 0; row < 6; ++row) {
        for (int o = 0; o < 3; ++o) {
            double sum = 0;
            for (int i = 0; i < 4; ++i) {
                sum += double(xv[row * 4 + i]) * wv[o * 4 + i];
            }
            expected_plain.push_back(float(sum));
            expected_biased.push_back(float(sum + bv[o]));
        }
    }
    EXPECT_LT(max_relative_error(out[0], expected_biased), 1e-6);
    EXPECT_LT(max_relative_error(out[1], expected_plain), 1e-6);
}

TEST(NormModule, configuration_and_missing_weights_are_rejected) {
    EXPECT_EQ(thrown_message([] { NormConfig(4, 0.0f); }), "NormConfig.eps must be positive");
    EXPECT_EQ(thrown_message([] { NormConfig(4, NAN); }), "NormConfig.eps must be positive");
    EXPECT_EQ(thrown_message([] { NormConfig(0, 1e-5f); }), "NormConfig.hidden_size must be positive");
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 4}, random_values(8, 1));
    const LogicalTensor w = g.input({4}, random_values(4, 1));
    EXPECT_EQ(thrown_message([&] {
                  build_layer_norm(g.ctx(), {4, 1e-5f}, x, {});
              }),
              "weight is required when NormConfig.use_weight is true");
    EXPECT_EQ(thrown_message([&] {
                  build_layer_norm(g.ctx(), {4, 1e-5f}, x, {w, {}});
              }),
              "bias is required when NormConfig.use_bias is true");
    EXPECT_EQ(thrown_message([&] {
                  build_layer_norm(g.ctx(), {3, 1e-5f}, x, {w, w});
              }),
              "input last dimension mismatch: expected 3, got 4");
}

TEST(NormModule, layer_norm_with_a_half_precision_weight_normalises_each_row) {
    const std::vector<float> xv = {1, 2, 3, 4, -1, 0, 1, 10};
    const std::vector<float> wv = {1, 0.5f, 2, -1};
    const std::vector<float> bv = {0, 1, 0, 1};
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 4}, xv);
    const LogicalTensor w = g.input({4}, wv, GGML_TYPE_F16);
    const LogicalTensor b = g.input({4}, bv);
    const auto out = g.compute(build_layer_norm(g.ctx(), {4, 1e-5f}, x, {w, b}));
    std::vector<float> expected;
    for (int r = 0; r < 2; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < 4; ++i) mean += xv[r * 4 + i] / 4.0;
        for (int i = 0; i < 4; ++i) var += std::pow(xv[r * 4 + i] - mean, 2) / 4.0;
        for (int i = 0; i < 4; ++i) {
            expected.push_back(float((xv[r * 4 + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i]));
        }
    }
    EXPECT_LT(max_relative_error(out, expected), 1e-5);
}

}  // namespace
}  // namespace engine::modules
