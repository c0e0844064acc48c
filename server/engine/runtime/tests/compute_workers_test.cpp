#include "engine/runtime/compute_workers.h"

#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/fsmn_memory.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/layer_norm.h"
#include "ggml-ext/packed_attention.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine::runtime {
namespace {

// Sizes of graphs this server computes, as estimate_graph_work reports them.
constexpr GraphWork kVoiceActivityWindow{89, 1.56e6};  // one Silero window of 512 samples
constexpr GraphWork kSpeechEncoder{2457, 4.18e10};     // SenseVoice over 5 s of audio

struct WorthCase {
    std::string label;
    GraphWork work;
    int32_t requested;
    int32_t expected;
};

TEST(ComputeWorkers, a_graph_gets_the_workers_its_arithmetic_pays_for) {
    const std::vector<WorthCase> cases = {
        {"voice-activity window", kVoiceActivityWindow, 8, 1},
        {"speech encoder", kSpeechEncoder, 8, 8},
        {"speech encoder, fewer requested", kSpeechEncoder, 3, 3},
        {"speech encoder, request unset", kSpeechEncoder, 0, 1},
        {"decoder-step sized: 300 nodes, 0.2 GFLOP", {300, 2e8}, 8, 3},
        {"the same arithmetic over ten times the nodes", {3000, 2e8}, 8, 1},
        {"one large product", {1, 1e9}, 8, 8},
        {"empty graph", {0, 0.0}, 8, 1},
        {"nodes without arithmetic", {50, 0.0}, 8, 1},
    };
    for (const WorthCase& c : cases) {
        EXPECT_EQ(workers_worth(c.work, c.requested), c.expected) << c.label;
    }
}

TEST(ComputeWorkers, more_arithmetic_never_gets_fewer_workers_and_more_nodes_never_more) {
    for (const int32_t nodes : {1, 10, 100, 1000, 10000}) {
        int32_t previous = 1;
        for (double flops = 1e3; flops <= 1e12; flops *= 1.7) {
            const int32_t workers = workers_worth({nodes, flops}, 8);
            EXPECT_GE(workers, previous) << nodes << " nodes, " << flops << " flops";
            EXPECT_LE(workers, workers_worth({nodes / 2 + 1, flops}, 8)) << nodes << " nodes, " << flops << " flops";
            previous = workers;
        }
        EXPECT_EQ(previous, 8) << nodes << " nodes: enough arithmetic always earns every requested worker";
    }
}

struct LoadCase {
    std::string label;
    GraphWork work;
    int32_t requested;
    int32_t usable_cpus;
    int32_t other_runnable;
    int32_t expected;
};

// The load readings of a dictation on a busy machine: the voice-activity pass never spreads over
// CPUs, and the encoder keeps to the CPUs the other programs leave.
TEST(ComputeWorkers, busy_cpus_take_workers_away_and_small_graphs_never_get_more_than_one) {
    const std::vector<LoadCase> cases = {
        {"encoder, quiet machine", kSpeechEncoder, 8, 8, 0, 8},
        {"encoder, six CPU-bound programs on 8 CPUs", kSpeechEncoder, 8, 8, 6, 2},
        {"encoder, eight CPU-bound programs", kSpeechEncoder, 8, 8, 8, 1},
        {"encoder, pinned to 2 CPUs with one busy", kSpeechEncoder, 8, 2, 1, 1},
        {"encoder, pinned to 2 quiet CPUs", kSpeechEncoder, 8, 2, 0, 2},
        {"window, quiet machine", kVoiceActivityWindow, 8, 8, 0, 1},
        {"window, six CPU-bound programs", kVoiceActivityWindow, 8, 8, 6, 1},
        {"window, overloaded", kVoiceActivityWindow, 8, 8, 40, 1},
    };
    for (const LoadCase& c : cases) {
        EXPECT_EQ(choose_compute_workers(c.work, c.requested, c.usable_cpus, c.other_runnable), c.expected) << c.label;
    }
}

TEST(ComputeWorkers, small_graphs_get_one_worker_now_and_large_ones_at_most_the_request) {
    EXPECT_EQ(compute_workers_now(kVoiceActivityWindow, 8), 1);
    const int32_t workers = compute_workers_now(kSpeechEncoder, 8);
    EXPECT_GE(workers, 1);
    EXPECT_LE(workers, 8);
}

TEST(ComputeWorkers, products_count_their_multiply_adds_and_other_nodes_their_outputs) {
    ggml_context_ptr ctx(ggml_init({1 << 20, nullptr, true}));
    // W [k = 64, m = 32] times x [k = 64, n = 10]: 32 * 10 outputs of 64 multiply-adds each.
    ggml_tensor* weight = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 32);
    ggml_tensor* input = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 10);
    ggml_tensor* product = ggml_mul_mat(ctx.get(), weight, input);
    ggml_tensor* output = ggml_gelu(ctx.get(), ggml_add(ctx.get(), product, product));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, output);

    const GraphWork work = estimate_graph_work(graph);
    EXPECT_EQ(work.nodes, 3);
    EXPECT_DOUBLE_EQ(work.flops, 2.0 * 64 * 32 * 10 + 2 * 32 * 10);
    EXPECT_EQ(estimate_graph_work(nullptr).nodes, 0);
    EXPECT_EQ(estimate_graph_work(nullptr).flops, 0.0);
}

// Views compute nothing and cost no barrier, so they are not counted; a product of one column streams
// its weights from memory, so it counts at least kFlopsPerWeightByte for each of their bytes, and a step
// graph of such products earns the workers that share the streaming.
TEST(ComputeWorkers, views_are_no_nodes_and_a_one_column_product_counts_the_weights_it_streams) {
    ggml_context_ptr ctx(ggml_init({1 << 20, nullptr, true}));
    const int64_t rows = 4096, cols = 1024;
    ggml_tensor* weight = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, cols, rows);
    ggml_tensor* column = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, cols, 1);
    ggml_tensor* product = ggml_mul_mat(ctx.get(), weight, column);
    ggml_tensor* output = ggml_reshape_1d(ctx.get(), ggml_transpose(ctx.get(), ggml_relu(ctx.get(), product)), rows);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, output);
    ASSERT_EQ(ggml_graph_n_nodes(graph), 4);

    const GraphWork work = estimate_graph_work(graph);
    EXPECT_EQ(work.nodes, 2) << "the product and the ReLU; the transpose and the reshape are views";
    const double streamed = kFlopsPerWeightByte * static_cast<double>(ggml_nbytes(weight));
    EXPECT_GT(streamed, 2.0 * rows * cols);
    EXPECT_DOUBLE_EQ(work.flops, streamed + rows);

    // The same weights times 512 columns: the arithmetic outweighs the streaming.
    ggml_tensor* columns = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, cols, 512);
    ggml_cgraph* wide = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(wide, ggml_mul_mat(ctx.get(), weight, columns));
    EXPECT_DOUBLE_EQ(estimate_graph_work(wide).flops, 2.0 * rows * cols * 512);

    // A FlowLM step: 244 computing nodes around about 106 MB of one-column products.
    EXPECT_EQ(workers_worth({244, kFlopsPerWeightByte * 1.06e8}, 4), 4);
    EXPECT_EQ(workers_worth({500, 2.0 * 8.5e7}, 4), 2) << "its views counted as nodes and its products by their "
                                                          "multiply-adds alone";
}

// The int8 product is a custom node: it must count as the multiply-adds it stands for, or the speech
// encoder built from it would look like a graph of small nodes and get a single worker.
TEST(ComputeWorkers, the_int8_product_counts_its_multiply_adds) {
    const ggml_context_ptr ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const int64_t rows = 1536, cols = 512, n = 100;
    ggml_tensor* packed =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, static_cast<int64_t>(ggml_ext::int8_packed_tile_bytes(cols)),
                           ggml_ext::int8_packed_tiles(rows));
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, cols, n);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, ggml_ext::ggml_int8_mul_mat(ctx.get(), packed, rows, x));
    const GraphWork work = estimate_graph_work(graph);
    ASSERT_EQ(work.nodes, 2);
    const double product = 2.0 * rows * cols * n;
    EXPECT_GE(work.flops, product);
    EXPECT_LT(work.flops, 1.01 * product) << "the quantization node counts its output bytes only";
    EXPECT_EQ(workers_worth(work, 8), workers_worth({2, product}, 8));
}

// The F32 product is counted as ggml's own: a FlowLM step of one-column F32 products earns the workers
// that share the streaming of its weights, as the same step in q8_0 does.
TEST(ComputeWorkers, a_one_column_f32_product_counts_the_weights_it_streams) {
    const ggml_context_ptr ctx(ggml_init({16 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true}));
    const int64_t rows = 1024, cols = 1024;
    ggml_tensor* packed =
        ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ggml_ext::kF32PanelRows * cols, ggml_ext::f32_packed_panels(rows));
    const auto work_of = [&](int64_t n) {
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(
            graph, ggml_ext::ggml_f32_mul_mat(ctx.get(), packed, rows,
                                              ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, cols, n), nullptr));
        return estimate_graph_work(graph).flops;
    };
    EXPECT_DOUBLE_EQ(work_of(1), kFlopsPerWeightByte * static_cast<double>(ggml_nbytes(packed)));
    EXPECT_DOUBLE_EQ(work_of(512), 2.0 * rows * cols * 512);
}

// The other added operators count as their arithmetic too: attention grows with the square of the
// sequence (n keys for each of n queries), the FSMN filter with its taps; a layer norm counts its outputs.
TEST(ComputeWorkers, added_operators_count_the_arithmetic_they_stand_for) {
    const ggml_context_ptr ctx(ggml_init({16 * ggml_tensor_overhead() + 3 * ggml_graph_overhead(), nullptr, true}));
    const int64_t c = 512, n = 300, taps = 11;
    const auto work_of = [&](ggml_tensor* node) {
        ggml_cgraph* graph = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(graph, node);
        const GraphWork work = estimate_graph_work(graph);
        EXPECT_EQ(work.nodes, 1);
        return work.flops;
    };
    ggml_tensor* rows = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c, n);
    ggml_tensor* feature = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c);
    EXPECT_DOUBLE_EQ(
        work_of(ggml_ext::ggml_fsmn_memory(ctx.get(), rows, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c, taps))),
        2.0 * taps * c * n);
    EXPECT_DOUBLE_EQ(work_of(ggml_ext::ggml_layer_norm(ctx.get(), rows, feature, feature, 1e-5f)),
                     static_cast<double>(c * n));
    if (!ggml_ext::packed_attention_supported()) {
        GTEST_SKIP() << "the packed attention does not run on this CPU";
    }
    ggml_tensor* qkv = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3 * c, n);
    EXPECT_DOUBLE_EQ(work_of(ggml_ext::ggml_packed_attention(ctx.get(), qkv, 4, 0.125f)), 4.0 * n * n * c);
}

}  // namespace
}  // namespace engine::runtime
