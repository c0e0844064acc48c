/*
 * Checks the streaming transformer block, stack and projected stack on tiny random weights: error
 * messages for bad configurations and mismatched inputs, output and key shapes, and agreement
 * between a chunked and a whole run. Weights come from seeded helpers that register them as graph
 * inputs, so the same seeds rebuild the same model in another graph. The checks on messages and
 * shapes need only the build step; numeric results appear once the graph is computed. The chunked
 * test feeds the layer states returned by one build into the next, inside a single graph.
 */
#include "engine/modules/streaming_transformer.h"

#include <gtest/gtest.h>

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
using test::range;

// kC must be divisible by kH; here each head gets 8 / 2 = 4 channels, the last dimension of the
// key shape checked below.
constexpr int64_t kC = 8, kH = 2, kF = 16;

// Takes the seed by reference and advances it by two, one for the weight and one for the bias, so
// consecutive calls draw different values. Braced initialisers are evaluated left to right, which
// fixes which seed goes to which tensor.
LinearWeights linear(ModuleGraph& g, int64_t out, int64_t in, uint32_t& seed) {
    return {g.input({out, in}, random_values(out * in, seed++, 0.4f)),
            g.input({out}, random_values(out, seed++, 0.1f))};
}

// Uses 16 consecutive seeds starting at the given one, or 18 with scales. The seed is a copy, so
// the caller's value doesn't move, and a block's content depends only on the arguments.
StreamingTransformerEncoderBlockWeights block_weights(ModuleGraph& g, uint32_t seed, bool scales) {
    StreamingTransformerEncoderBlockWeights w;
    w.norm1 = {g.input({kC}, random_values(kC, seed++)), g.input({kC}, random_values(kC, seed++))};
    w.self_attn = {linear(g, kC, kC, seed), linear(g, kC, kC, seed), linear(g, kC, kC, seed), linear(g, kC, kC, seed)};
    w.norm2 = {g.input({kC}, random_values(kC, seed++)), g.input({kC}, random_values(kC, seed++))};
    w.feed_forward = {linear(g, kF, kC, seed), linear(g, kC, kF, seed)};
    // Drawn last, so turning the scales on leaves the other weights of the block unchanged for a
    // given seed.
    if (scales) {
        w.layer_scale_1 = g.input({kC}, random_values(kC, seed++));
        w.layer_scale_2 = g.input({kC}, random_values(kC, seed++));
    }
    return w;
}

TEST(StreamingTransformer, configurations_and_layer_counts_are_checked) {
    // 8 channels can't be split evenly over 3 heads. The other configurations below each set one
    // size to 0 and leave the rest valid, so the message identifies the field.
    EXPECT_EQ(thrown_message([] { StreamingTransformerEncoderBlockConfig(8, 3, 16); }),
              "StreamingTransformerEncoderBlockConfig.hidden_size must be divisible by num_heads");
    EXPECT_EQ(thrown_message([] { StreamingTransformerEncoderBlockConfig(8, 2, 0); }),
              "StreamingTransformerEncoderBlockConfig.intermediate_size must be positive");
    EXPECT_EQ(thrown_message([] { StreamingTransformerStackConfig(8, 2, 16, 0); }),
              "StreamingTransformerStackConfig.layers must be positive");
    EXPECT_EQ(thrown_message([] { StreamingProjectedTransformerConfig(8, 0, 8, 2, 16, 1); }),
              "StreamingProjectedTransformerConfig.output_dimension must be positive");

    // This graph is never computed: the remaining checks expect build to throw, so the inputs only
    // have to supply shapes.
    ModuleGraph g;
    const LogicalTensor x = g.input({1, 3, kC}, random_values(3 * kC, 1));
    const LogicalTensor pos = g.input_i32({3}, range(0, 3));
    const StreamingTransformerStackWeights three = {block_weights(g, 1, false), block_weights(g, 2, false),
                                                    block_weights(g, 3, false)};
    const StreamingTransformerStackConfig two_layers(kC, kH, kF, 2);
    EXPECT_EQ(thrown_message([&] {
                  StreamingTransformerStackModule::build(two_layers, g.ctx(), x, pos, three, std::nullopt,
                                                         std::nullopt);
              }),
              "StreamingTransformerStackWeights layer count does not match config.layers");
    // Cut to the two layers the config asks for, so that the weight count is right and the state
    // with a single entry is what gets rejected.
    const StreamingTransformerStackWeights two(three.begin(), three.begin() + 2);
    const StreamingTransformerStackState one_entry = std::vector<StreamingTransformerLayerState>(1);
    EXPECT_EQ(thrown_message([&] {
                  StreamingTransformerStackModule::build(two_layers, g.ctx(), x, pos, two, one_entry, std::nullopt);
              }),
              "StreamingTransformerStackState layer count does not match config.layers");
    // Has 64 channels where the config expects 512. The empty weights can be passed because the
    // expected error is about the input channels.
    const LogicalTensor bct = g.input({1, 64, 10}, random_values(640, 1));
    EXPECT_EQ(thrown_message([&] {
                  StreamingProjectedTransformerModule::build({512, 8, kC, kH, kF, 2}, g.ctx(), bct, pos, {},
                                                             std::nullopt, std::nullopt);
              }),
              "StreamingProjectedTransformerModule input channel dimension mismatch");
    StreamingTransformerEncoderBlockWeights no_norm = block_weights(g, 4, false);
    // Removes just the bias from an otherwise complete block, to show that a missing optional
    // tensor is reported when the norm is set to use one.
    no_norm.norm1.bias.reset();
    EXPECT_EQ(thrown_message([&] {
                  StreamingTransformerEncoderBlockModule::build({kC, kH, kF}, g.ctx(), x, pos, no_norm, std::nullopt,
                                                                std::nullopt, std::nullopt);
              }),
              "bias is required when NormConfig.use_bias is true");
}

TEST(StreamingTransformer, projected_stack_keeps_hidden_channels_without_an_output_projection) {
    ModuleGraph g;
    // Laid out as batch 2, 6 channels, 5 steps, with channels before time, unlike the batch, time,
    // channels input the stack takes directly.
    const LogicalTensor bct = g.input({2, 6, 5}, random_values(60, 1));
    const LogicalTensor pos = g.input_i32({5}, range(0, 5));
    uint32_t seed = 50;
    StreamingProjectedTransformerWeights w{linear(g, kC, 6, seed), {block_weights(g, 1, true)}, std::nullopt};
    const auto out = StreamingProjectedTransformerModule::build({6, 3, kC, kH, kF, 1}, g.ctx(), bct, pos, w,
                                                                std::nullopt, std::nullopt);
    // Without an output projection the result keeps the 8 hidden channels, even though the config
    // names an output dimension of 3.
    EXPECT_EQ(out.output.shape, TensorShape({2, kC, 5}));
    w.output_proj = linear(g, 3, kC, seed);
    const auto projected = StreamingProjectedTransformerModule::build({6, 3, kC, kH, kF, 1}, g.ctx(), bct, pos, w,
                                                                      std::nullopt, std::nullopt);
    EXPECT_EQ(projected.output.shape, TensorShape({2, 3, 5}));
    // Fatal on purpose, because the next line indexes layers[0].
    ASSERT_EQ(projected.layers.size(), 1u);
    // The returned key is ordered batch, steps, heads, channels per head: {2, 5, 2, 4}.
    EXPECT_EQ(projected.layers[0].key->shape, TensorShape({2, 5, kH, kC / kH}));
    // Only the projected variant is computed; 2 * 3 * 5 = 30 elements. The first build is checked
    // by shape alone.
    EXPECT_EQ(g.compute(materialize_logical_tensor(g.ctx(), projected.output)).size(), 30u);
}

TEST(StreamingTransformer, a_stack_run_in_chunks_with_carried_prefixes_matches_one_whole_run) {
    const auto xv = random_values(7 * kC, 3);
    // The prefix layout is chosen in the config, and both runs share this config, so the carried
    // states are produced and consumed in the same layout.
    const StreamingTransformerStackConfig config(kC, kH, kF, 2, 1e-5f, true, 0, 0, kPrefixLayoutBHTD);
    std::vector<float> whole;
    {
        ModuleGraph g;
        // One layer with scales and one without, so both forms take part in the comparison. The
        // second graph repeats these seeds and flags; changing them in one place only would
        // compare two different models.
        const StreamingTransformerStackWeights w = {block_weights(g, 1, true), block_weights(g, 2, false)};
        whole = g.compute(StreamingTransformerStackModule::build(config, g.ctx(), g.input({1, 7, kC}, xv),
                                                                 g.input_i32({7}, range(0, 7)), w, std::nullopt,
                                                                 std::nullopt)
                              .output);
    }
    ModuleGraph g;
    const StreamingTransformerStackWeights w = {block_weights(g, 1, true), block_weights(g, 2, false)};
    const auto first = StreamingTransformerStackModule::build(
        config, g.ctx(), g.input({1, 4, kC}, std::vector<float>(xv.begin(), xv.begin() + 4 * kC)),
        g.input_i32({4}, range(0, 4)), w, std::nullopt, std::nullopt);
    // Continues with steps 4 to 6: the positions start at 4 rather than 0, and first.layers
    // supplies the earlier steps for attention. Since both chunks sit in one graph, the state
    // passes as tensors and needs no copying out and back in.
    const auto second = StreamingTransformerStackModule::build(
        config, g.ctx(), g.input({1, 3, kC}, std::vector<float>(xv.begin() + 4 * kC, xv.end())),
        g.input_i32({3}, range(4, 3)), w, first.layers, std::nullopt);
    const auto out = g.compute({first.output, second.output});
    // Plain concatenation works because the batch is 1 and the channels of a step are adjacent: 4
    // * 8 = 32 values followed by 3 * 8 = 24 give the 56 of the whole run.
    std::vector<float> joined = out[0];
    joined.insert(joined.end(), out[1].begin(), out[1].end());
    // Agreement also requires that steps 0 to 3 don't depend on later ones, as the first chunk
    // never sees them. A length mismatch or a NaN yields infinity and fails here.
    EXPECT_LT(max_relative_error(joined, whole), 1e-5);
}

}  // namespace
}  // namespace engine::modules
