/*
 * Tests the flow network from its parts up to the whole: rejected configurations and weights,
 * broadcasting of a conditioning tensor, one timestep embedding worked out by hand, and finally
 * the full network against the same network run in two stages. Weights are drawn from fixed seeds,
 * which lets separate graphs hold identical values. The last test relies on this when it carries a
 * computed time condition from one graph into another.
 */
#include "engine/modules/flow_network.h"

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

// Weights are laid out as [out, in], with a bias of length out. Each call uses up two seeds, seed
// and seed + 1, so callers space their seeds by at least two to keep the tensors different.
LinearWeights linear(ModuleGraph& g, int64_t out, int64_t in, uint32_t seed) {
    return {g.input({out, in}, random_values(out * in, seed, 0.3f)),
            g.input({out}, random_values(out, seed + 1, 0.1f))};
}

TEST(FlowNetwork, configurations_ranks_and_layer_counts_are_checked) {
    EXPECT_EQ(thrown_message([] { TimestepEmbeddingConfig(255, 8, 1e-5f); }),
              "TimestepEmbeddingConfig.frequency_embedding_size must be even");
    // Zero is even, so it gets past the parity rule tested above and has to be caught by the
    // positivity check.
    EXPECT_EQ(thrown_message([] { TimestepEmbeddingConfig(0, 8, 1e-5f); }),
              "TimestepEmbeddingConfig.frequency_embedding_size must be positive");
    EXPECT_EQ(thrown_message([] { AdaLNResidualMLPConfig(4, 4, 0, 1e-5f); }),
              "AdaLNResidualMLPConfig.conditioning_size must be positive");
    // The zero feature count is reported by the linear layer's own configuration, so the message
    // carries that type's name and not the projection's.
    EXPECT_EQ(thrown_message([] { FinalAdaLNProjectionModule(4, 0, 4, 1e-5f); }),
              "LinearConfig features must be positive");
    EXPECT_EQ(thrown_message([] { FinalAdaLNProjectionModule(4, 2, 0, 1e-5f); }),
              "FinalAdaLNProjectionModule.conditioning_size must be positive");
    EXPECT_EQ(thrown_message([] { TimedConditionedFlowMLPConfig(4, 4, 4, 4, 0, 1e-5f); }),
              "TimedConditionedFlowMLPConfig.layers must be positive");

    ModuleGraph g;
    const LogicalTensor c = g.input({4}, random_values(4, 1));
    const LogicalTensor x = g.input({2, 3, 4}, random_values(24, 1));
    // Rank 1 against rank 3 is two axes short. A gap of one axis is accepted, as the next test
    // shows.
    EXPECT_EQ(thrown_message([&] { broadcast_conditioning(g.ctx(), c, x); }),
              "Conditioning tensor rank is not broadcast-compatible with target");
    const LogicalTensor t = g.input({1, 1}, {0.5f});
    // Everything but the last member fits the configuration {8, 6}: 4 frequencies for 8 embedding
    // values, then 6x8 and 6x6 layers. The absent rms weight is therefore what the build must
    // report.
    TimestepEmbeddingWeights tw{g.input({4}, random_values(4, 2)), linear(g, 6, 8, 3), linear(g, 6, 6, 5),
                                std::nullopt};
    EXPECT_EQ(thrown_message([&] {
                  TimestepEmbeddingModule::build({8, 6, 1e-5f}, g.ctx(), t, tw);
              }),
              "TimestepEmbeddingWeights.rms_weight is required");
    TimedConditionedFlowMLPWeights fw;
    // Two blocks against a configuration of three layers. The other weights are left
    // default-constructed, so the count has to be checked before they are used.
    fw.res_blocks.resize(2);
    EXPECT_EQ(thrown_message([&] {
                  TimedConditionedFlowMLPModule::build({4, 4, 4, 4, 3, 1e-5f}, g.ctx(), c, t, t, c, fw);
              }),
              "TimedConditionedFlowMLPWeights layer count does not match config.layers");
}

TEST(FlowNetwork, conditioning_of_one_rank_less_is_repeated_over_the_inserted_axis) {
    ModuleGraph g;
    const LogicalTensor c = g.input({2, 3}, {1, 2, 3, 4, 5, 6});
    const LogicalTensor x = g.input({2, 2, 3}, std::vector<float>(12, 0.0f));
    const LogicalTensor b = broadcast_conditioning(g.ctx(), c, x);
    EXPECT_EQ(b.shape, TensorShape({2, 2, 3}));
    // The new axis goes in the middle, [2, 3] to [2, 1, 3] to [2, 2, 3], so each row repeats next
    // to itself. An axis added in front would give 1 to 6 twice over instead.
    EXPECT_EQ(g.compute(b), (std::vector<float>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
}

TEST(FlowNetwork, timestep_embedding_of_hidden_size_one_divides_by_the_root_of_eps) {
    // With G = 1 the variance is that of a single value, 0, so the result is h * alpha / sqrt(eps).
    ModuleGraph g;
    const float t = 0.3f;
    const std::vector<float> freqs = {1.0f, 2.0f};
    const auto l1 = random_values(4, 3), b1 = random_values(1, 4), l2 = random_values(1, 5), b2 = random_values(1, 6);
    TimestepEmbeddingWeights w{g.input({2}, freqs),
                               {g.input({1, 4}, l1), g.input({1}, b1)},
                               {g.input({1, 1}, l2), g.input({1}, b2)},
                               g.input({1}, {0.5f})};
    // A large eps keeps the expected value moderate: 1 / sqrt(0.01) is 10, so with alpha 0.5 the
    // output is 5h.
    const float eps = 1e-2f;
    const auto out = g.compute(TimestepEmbeddingModule::build({4, 1, eps}, g.ctx(), g.input({1}, {t}), w));
    // The cosines of all frequencies come first, then the sines. The order matters because each
    // entry meets its own weight in l1.
    const double emb[4] = {std::cos(t * 1.0), std::cos(t * 2.0), std::sin(t * 1.0), std::sin(t * 2.0)};
    double h1 = b1[0];
    for (int i = 0; i < 4; ++i) h1 += l1[i] * emb[i];
    const double silu = h1 / (1.0 + std::exp(-h1));
    const double h = l2[0] * silu + b2[0];
    // Stops the test before out[0] is read if the result has the wrong size.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0], h * 0.5 / std::sqrt(eps), 1e-4);
}

// The network split where a sampler with fixed times splits it (the time condition computed once in a graph
// of its own, the rest over its stored values) gives the whole network's values exactly.
TEST(FlowNetwork, a_time_condition_computed_apart_gives_the_whole_networks_values) {
    const TimedConditionedFlowMLPConfig config(4, 8, 6, 4, 2, 1e-5f);
    // Each frequency yields one cosine and one sine, so half as many frequencies fill the
    // embedding.
    const int64_t half = kFlowTimestepFrequencySize / 2;
    // Tensors belong to the graph that made them, so every graph needs its own set of weights. The
    // fixed seeds make those sets equal in value, without which the comparison at the end would
    // mean nothing.
    const auto weights_in = [](ModuleGraph& g) {
        TimedConditionedFlowMLPWeights w;
        uint32_t seed = 10;
        for (TimestepEmbeddingWeights& time : w.time_embed) {
            // Braced initializers are evaluated left to right, so the increment takes effect
            // before the later uses of seed. Starting from 10, the frequencies use 10, the layers
            // 11 to 14 and the last tensor 15; the next embedding starts at 16.
            time = {g.input({half}, random_values(half, seed++, 2.0f)), linear(g, 8, kFlowTimestepFrequencySize, seed),
                    linear(g, 8, 8, seed + 2), g.input({8}, random_values(8, seed + 4, 1.0f))};
            seed += 5;
        }
        w.input_proj = linear(g, 8, 4, 30);
        w.cond_embed = linear(g, 8, 6, 32);
        for (int i = 0; i < 2; ++i) {
            const auto s = static_cast<uint32_t>(40 + 10 * i);
            // Widths follow the hidden size of 8: this layer's 24 outputs are three times it, and
            // the final layer's 16 are twice it.
            w.res_blocks.push_back({{g.input({8}, random_values(8, s, 1.0f)), g.input({8}, random_values(8, s + 1))},
                                    linear(g, 24, 8, s + 2),
                                    linear(g, 8, 8, s + 4),
                                    linear(g, 8, 8, s + 6)});
        }
        w.final_layer = {linear(g, 16, 8, 70), linear(g, 4, 8, 72)};
        return w;
    };
    const std::vector<float> condition = random_values(6, 80);
    const std::vector<float> noise = random_values(4, 81);

    ModuleGraph whole;
    const TimedConditionedFlowMLPWeights w = weights_in(whole);
    const std::vector<float> expected = whole.compute(TimedConditionedFlowMLPModule::build(
        config, whole.ctx(), whole.input({1, 6}, condition), whole.input({1, 1}, {0.0f}), whole.input({1, 1}, {1.0f}),
        whole.input({1, 4}, noise), w));

    ModuleGraph times;
    const TimedConditionedFlowMLPWeights tw = weights_in(times);
    // This stage takes just the two times and the weights, with no condition or noise, so its
    // result can be reused while those change.
    const LogicalTensor time_condition = TimedConditionedFlowMLPModule::build_time_condition(
        config, times.ctx(), times.input({1, 1}, {0.0f}), times.input({1, 1}, {1.0f}), tw);
    EXPECT_EQ(time_condition.shape, TensorShape({1, 8}));
    // The values leave the graph as plain floats and enter the next one as an ordinary input.
    const std::vector<float> stored = times.compute(time_condition);

    ModuleGraph rest;
    const TimedConditionedFlowMLPWeights rw = weights_in(rest);
    const std::vector<float> split = rest.compute(TimedConditionedFlowMLPModule::build_with_time_condition(
        config, rest.ctx(), rest.input({1, 6}, condition), rest.input({1, 8}, stored), rest.input({1, 4}, noise), rw));
    // Exact equality is intended: a tolerance would hide a split that computes something slightly
    // different.
    EXPECT_EQ(split, expected);
    EXPECT_EQ(thrown_message([&] {
                  ModuleGraph g;
                  // The noise, four wide, stands where a time condition of hidden size 8 belongs.
                  TimedConditionedFlowMLPModule::build_with_time_condition(config, g.ctx(), g.input({1, 6}, condition),
                                                                           g.input({1, 4}, noise),
                                                                           g.input({1, 4}, noise), weights_in(g));
              }),
              "time condition shape mismatch: expected [1, 8], got [1, 4]");
}

}  // namespace
}  // namespace engine::modules
