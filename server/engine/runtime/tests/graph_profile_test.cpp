#include "engine/runtime/graph_profile.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/compute_backend.h"
#include "engine/runtime/tensor_io.h"

namespace engine::runtime {
namespace {

// relu(W x + b) with W [rows, cols] in `weight_type`, x [n, cols]; fixed values.
struct DenseGraph {
    DenseGraph(const SessionBackend& session, ggml_type weight_type, int64_t rows, int64_t cols, int64_t n) {
        weight = ggml_new_tensor_2d(ggml.get(), weight_type, cols, rows);
        input = ggml_new_tensor_2d(ggml.get(), GGML_TYPE_F32, cols, n);
        bias = ggml_new_tensor_1d(ggml.get(), GGML_TYPE_F32, rows);
        ggml_tensor* product = ggml_mul_mat(ggml.get(), weight, input);
        ggml_tensor* transposed = ggml_transpose(ggml.get(), product);  // a view: nothing to compute
        output = ggml_relu(ggml.get(), ggml_add(ggml.get(), ggml_transpose(ggml.get(), transposed), bias));
        graph = ggml_new_graph(ggml.get());
        ggml_build_forward_expand(graph, output);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ggml.get(), session.backend.get()));
        std::vector<float> w(static_cast<size_t>(rows * cols));
        for (size_t i = 0; i < w.size(); ++i) w[i] = 0.01f * static_cast<float>(i % 37) - 0.17f;
        std::vector<uint8_t> stored(ggml_nbytes(weight));
        ggml_quantize_chunk(weight_type, w.data(), stored.data(), 0, rows, cols, nullptr);
        ggml_backend_tensor_set(weight, stored.data(), 0, stored.size());
        std::vector<float> x(static_cast<size_t>(n * cols));
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.02f * static_cast<float>(i % 23) - 0.2f;
        ggml_backend_tensor_set(input, x.data(), 0, x.size() * sizeof(float));
        std::vector<float> b(static_cast<size_t>(rows));
        for (size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
        ggml_backend_tensor_set(bias, b.data(), 0, b.size() * sizeof(float));
    }

    ggml_context_ptr ggml{ggml_init({1 << 20, nullptr, true})};
    ggml_tensor* weight = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_buffer_ptr buffer;
};

// Computes `graph` `times` times on `backend` as work of `stage`.
void compute_in_stage(const SessionBackend& backend, ggml_cgraph* graph, const char* stage, int times) {
    const ScopedProfileStage named(stage);
    for (int i = 0; i < times; ++i) {
        ASSERT_EQ(compute_graph(backend, graph), 0);
    }
}

SessionOptions two_workers() {
    SessionOptions options;
    options.threads = 2;
    return options;
}

// A session of two workers with a second backend beside its own, each with a DenseGraph of these sizes.
struct SideBySideStages {
    SideBySideStages(int64_t rows, int64_t cols, int64_t n)
        : generation(two_workers()),
          decoding(make_sibling_backend(generation)),
          first(generation, GGML_TYPE_Q8_0, rows, cols, n),
          second(*decoding, GGML_TYPE_Q8_0, rows, cols, n) {}

    // "generation" graphs on this thread while another thread computes "decoding" ones.
    void compute(int generation_times, int decoding_times) const {
        std::thread other([&] { compute_in_stage(*decoding, second.graph, "decoding", decoding_times); });
        compute_in_stage(generation, first.graph, "generation", generation_times);
        other.join();
    }

    const SessionBackend generation;
    const std::unique_ptr<SessionBackend> decoding;
    DenseGraph first;
    DenseGraph second;
};

const OperationTiming* find(const std::vector<OperationTiming>& timings, const std::string& operation) {
    for (const OperationTiming& timing : timings) {
        if (timing.operation == operation) return &timing;
    }
    return nullptr;
}

// A profiled computation gives the graph's own values and counts each computing node once under its
// operation, with the products' arithmetic; removing the profile restores whole-graph computation.
TEST(GraphProfile, node_by_node_computation_keeps_the_values_and_counts_every_operation) {
    SessionOptions options;
    options.threads = 2;
    const SessionBackend session(options);
    DenseGraph dense(session, GGML_TYPE_Q8_0, 64, 128, 3);
    ASSERT_EQ(compute_graph(session, dense.graph), 0);
    const std::vector<float> expected = read_tensor_f32(dense.output);

    GraphProfile profile;
    {
        const ScopedGraphProfile installed(profile);
        std::vector<float> zeros(expected.size(), -1.0f);
        ggml_backend_tensor_set(dense.output, zeros.data(), 0, zeros.size() * sizeof(float));
        ASSERT_EQ(compute_graph(session, dense.graph), 0);
        ASSERT_EQ(compute_graph(session, dense.graph), 0);
    }
    EXPECT_EQ(installed_graph_profile(), nullptr);
    EXPECT_EQ(read_tensor_f32(dense.output), expected);

    const std::vector<OperationTiming> timings = profile.by_time();
    EXPECT_EQ(profile.graphs(), 2);
    ASSERT_EQ(timings.size(), 3u) << "the transposes are views and are not timed";
    for (const char* operation : {"MUL_MAT q8_0", "ADD", "RELU"}) {
        const OperationTiming* timing = find(timings, operation);
        ASSERT_NE(timing, nullptr) << operation;
        EXPECT_EQ(timing->nodes, 2) << operation;
        EXPECT_GE(timing->ms, 0.0) << operation;
    }
    EXPECT_DOUBLE_EQ(find(timings, "MUL_MAT q8_0")->flops, 2 * (2.0 * 64 * 128 * 3));
    EXPECT_DOUBLE_EQ(profile.total_flops(), find(timings, "MUL_MAT q8_0")->flops);
    for (size_t i = 1; i < timings.size(); ++i) {
        EXPECT_GE(timings[i - 1].ms, timings[i].ms);
    }
}

// Two stages computing at the same time on backends that share the session's workers each count their own
// nodes and graph time, and the totals hold both; a thread outside any stage counts as unnamed work.
TEST(GraphProfile, stages_computing_side_by_side_are_counted_apart) {
    const SideBySideStages stages_of(64, 128, 3);
    GraphProfile profile;
    {
        const ScopedGraphProfile installed(profile);
        stages_of.compute(2, 3);
        ASSERT_EQ(compute_graph(stages_of.generation, stages_of.first.graph), 0);
    }
    EXPECT_EQ(profile.graphs(), 6);
    const std::vector<std::string> stages = profile.stages();
    ASSERT_EQ(stages.size(), 3u);
    for (const auto& [stage, graphs] :
         std::vector<std::pair<std::string, int64_t>>{{"generation", 2}, {"decoding", 3}, {"", 1}}) {
        const std::vector<OperationTiming> timings = profile.by_time(stage);
        const OperationTiming* product = find(timings, "MUL_MAT q8_0");
        ASSERT_NE(product, nullptr) << stage;
        EXPECT_EQ(product->nodes, graphs) << stage;
        EXPECT_GT(profile.graph_ms(stage), 0.0) << stage;
    }
    EXPECT_EQ(find(profile.by_time(), "MUL_MAT q8_0")->nodes, 6);
    EXPECT_DOUBLE_EQ(profile.total_flops(), 6 * (2.0 * 64 * 128 * 3));
}

// A schedule profile computes whole graphs and times each one: values as computed without a profile, no
// operation timings, and for two stages sharing the session's workers, every graph in the order it started
// with the workers it had, never more between the stages at any moment than the session has.
TEST(GraphProfile, a_schedule_profile_times_whole_graphs_with_their_workers) {
    const SideBySideStages stages_of(512, 1024, 8);
    ASSERT_EQ(compute_graph(stages_of.generation, stages_of.first.graph), 0);
    const std::vector<float> expected = read_tensor_f32(stages_of.first.output);

    GraphProfile profile(ProfileDetail::schedule);
    EXPECT_EQ(profile.detail(), ProfileDetail::schedule);
    {
        const ScopedGraphProfile installed(profile);
        stages_of.compute(4, 6);
    }
    EXPECT_EQ(read_tensor_f32(stages_of.first.output), expected);
    EXPECT_TRUE(profile.by_time().empty());
    EXPECT_EQ(profile.graphs(), 10);
    std::vector<GraphRun> all;
    for (const auto& [stage, graphs] :
         std::vector<std::pair<std::string, size_t>>{{"generation", 4}, {"decoding", 6}}) {
        const std::vector<GraphRun> runs = profile.runs(stage);
        ASSERT_EQ(runs.size(), graphs) << stage;
        double total_ms = 0.0;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_GE(runs[i].wait_ms, 0.0) << stage;
            EXPECT_LE(runs[i].start_ms, runs[i].end_ms) << stage;
            EXPECT_GE(runs[i].workers, 1) << stage;
            EXPECT_LE(runs[i].workers, 2) << stage;
            if (i > 0) {
                EXPECT_GE(runs[i].start_ms, runs[i - 1].end_ms) << stage << ": one stage computes one graph at a time";
            }
            total_ms += runs[i].end_ms - runs[i].start_ms;
        }
        EXPECT_DOUBLE_EQ(profile.graph_ms(stage), total_ms) << stage;
        all.insert(all.end(), runs.begin(), runs.end());
    }
    for (const GraphRun& run : all) {
        int32_t workers = 0;
        for (const GraphRun& other : all) {
            if (other.start_ms <= run.start_ms && run.start_ms < other.end_ms) {
                workers += other.workers;
            }
        }
        EXPECT_LE(workers, 2) << "at " << run.start_ms << " ms";
    }
}

}  // namespace
}  // namespace engine::runtime
