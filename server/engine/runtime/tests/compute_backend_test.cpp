#include "engine/runtime/compute_backend.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/tensor_io.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

using engine::testing::thrown_message;

// The CPU device's listing entry, written the way the missing-backend message writes it.
std::string cpu_listing() {
    const auto devices = enumerate_backend_devices();
    EXPECT_EQ(devices.size(), 1u);
    const BackendDeviceInfo& cpu = devices.at(0);
    EXPECT_EQ(cpu.registry, "CPU");
    EXPECT_EQ(cpu.index, 0);
    EXPECT_EQ(cpu.type, "CPU");
    EXPECT_FALSE(cpu.description.empty());
    return "CPU:0 \"" + cpu.description + "\" [CPU]";
}

TEST(ComputeBackendTest, only_the_cpu_device_is_listed_in_this_build) {
    // The description is ggml's own text for the CPU; its value is not ours to fix.
    EXPECT_FALSE(cpu_listing().empty());
}

TEST(ComputeBackendTest, device_kinds_that_are_not_built_in_say_what_is_available) {
    const std::string available = " (available: " + cpu_listing() + ")";
    struct Case {
        BackendKind kind;
        int32_t device;
        std::string message;
    };
    const std::vector<Case> cases = {
        {BackendKind::cuda, 0, "CUDA backend requested but it is not registered in this build" + available},
        {BackendKind::hip, 2, "HIP backend requested but it is not registered in this build" + available},
        {BackendKind::vulkan, 0, "Vulkan backend requested but it is not registered in this build" + available},
        {BackendKind::metal, 0, "Metal backend requested but it is not registered in this build" + available},
        {BackendKind::vulkan, -1, "Vulkan backend requested with negative device index"},
        {static_cast<BackendKind>(6), 0, "Unsupported backend type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            thrown_message<std::runtime_error>([&] { ggml_backend_ptr backend(create_backend(c.kind, c.device)); }),
            c.message)
            << static_cast<int>(c.kind);
    }
    EXPECT_EQ(find_backend_registry(BackendKind::cuda), nullptr);
    EXPECT_EQ(find_backend_registry(BackendKind::cpu), nullptr);
}

TEST(ComputeBackendTest, best_selects_the_cpu_here_and_reports_it_as_cpu) {
    SessionOptions options;
    options.backend = BackendKind::best;
    options.threads = 2;
    const SessionBackend session(options);
    ASSERT_NE(session.backend, nullptr);
    EXPECT_EQ(session.kind, BackendKind::best);
    EXPECT_EQ(session.threads, 2);
    EXPECT_EQ(session.effective_kind(), BackendKind::cpu);
    EXPECT_TRUE(session.is_cpu());
    EXPECT_EQ(backend_kind_of(session.backend.get()), BackendKind::cpu);
    EXPECT_FALSE(backend_has_kind(session.backend.get(), BackendKind::cuda));
    EXPECT_FALSE(backend_has_kind(session.backend.get(), BackendKind::cpu));
}

TEST(ComputeBackendTest, null_backends_are_answered_without_failing) {
    EXPECT_FALSE(is_cpu_backend(nullptr));
    EXPECT_EQ(backend_kind_of(nullptr), BackendKind::best);
    EXPECT_FALSE(backend_has_kind(nullptr, BackendKind::cuda));
    EXPECT_NO_THROW(set_backend_threads(nullptr, 4));
    EXPECT_NO_THROW(clear_cuda_graph(nullptr, nullptr));
    EXPECT_EQ(thrown_message<std::runtime_error>([] { validate_backend_graph(nullptr, nullptr, "x"); }),
              "Cannot validate backend graph support for null backend or graph");
    EXPECT_TRUE(is_cpu_kind(BackendKind::cpu));
    EXPECT_FALSE(is_cpu_kind(BackendKind::best));
}

// A small graph on the CPU backend: y = W x + b with W [rows, cols], x [cols], b [rows].
class ComputeBackendGraphTest : public ::testing::Test {
protected:
    static constexpr int64_t n_rows = 5;
    static constexpr int64_t n_cols = 7;

    ComputeBackendGraphTest() : session(cpu_options()) {
        ctx = modules::ModuleBuildContext{ggml.get(), "compute_backend_test", BackendKind::cpu};
        weight = modules::new_logical_tensor(ctx, GGML_TYPE_F32, modules::TensorShape({n_rows, n_cols}));
        input = modules::new_logical_tensor(ctx, GGML_TYPE_F32, modules::TensorShape({n_cols}));
        bias = modules::new_logical_tensor(ctx, GGML_TYPE_F32, modules::TensorShape({n_rows}));
        for (ggml_tensor* t : {weight.tensor, input.tensor, bias.tensor}) {
            ggml_set_input(t);
        }
        ggml_set_name(weight.tensor, "weight");
        output = ggml_add(ggml.get(), ggml_mul_mat(ggml.get(), weight.tensor, input.tensor), bias.tensor);
        ggml_set_name(output, "output");
        ggml_set_output(output);
        graph = ggml_new_graph(ggml.get());
        ggml_build_forward_expand(graph, output);
        allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(session.backend.get())));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator.get(), graph));
    }

    static SessionOptions cpu_options() {
        SessionOptions options;
        options.threads = 2;
        return options;
    }

    SessionBackend session;
    ggml_context_ptr ggml{ggml_init({4 * 1024 * 1024, nullptr, true})};
    modules::ModuleBuildContext ctx;
    modules::LogicalTensor weight, input, bias;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_gallocr_ptr allocator;
};

TEST_F(ComputeBackendGraphTest, a_computation_matches_a_plain_loop) {
    std::vector<float> w(n_rows * n_cols), x(n_cols), b(n_rows);
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.25f * static_cast<float>(i % 11) - 1.0f;
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f + 0.125f * static_cast<float>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) - 2.0f;
    write_tensor_f32(weight, w);
    write_tensor_f32(input, x);
    write_tensor_f32(bias, b);

    EXPECT_NO_THROW(validate_backend_graph(session.backend.get(), graph, "test graph"));
    ASSERT_EQ(compute_graph(session, graph), 0);

    const std::vector<float> y = read_tensor_f32(output);
    ASSERT_EQ(y.size(), static_cast<size_t>(n_rows));
    for (int64_t r = 0; r < n_rows; ++r) {
        double expected = b[r];
        for (int64_t c = 0; c < n_cols; ++c) {
            expected += static_cast<double>(w[r * n_cols + c]) * x[c];
        }
        EXPECT_NEAR(y[r], expected, 1e-5) << "row " << r;
    }

    // Computing the same graph again gives the same values.
    ASSERT_EQ(compute_graph(session, graph), 0);
    EXPECT_EQ(read_tensor_f32(output), y);
}

TEST_F(ComputeBackendGraphTest, the_first_node_the_backend_cannot_run_is_named) {
    // The CPU backend multiplies an F32 matrix only by F32 vectors.
    ggml_tensor* half = ggml_new_tensor_1d(ggml.get(), GGML_TYPE_F16, n_cols);
    ggml_tensor* product = ggml_mul_mat(ggml.get(), weight.tensor, half);
    ggml_cgraph* mixed = ggml_new_graph(ggml.get());
    ggml_build_forward_expand(mixed, product);
    const int last = ggml_graph_n_nodes(mixed) - 1;
    // Building the graph names unnamed nodes "node_<i>"; clear it to see how a nameless node reads.
    product->name[0] = '\0';
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { validate_backend_graph(session.backend.get(), mixed, nullptr); }),
        "graph contains unsupported backend op 'MUL_MAT' at node " + std::to_string(last) + " tensor '<unnamed>'");
    ggml_set_name(product, "scores");
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { validate_backend_graph(session.backend.get(), mixed, "SenseVoice encoder"); }),
              "SenseVoice encoder contains unsupported backend op 'MUL_MAT' at node " + std::to_string(last) +
                  " tensor 'scores'");
}

// y = W x on a session of eight threads, W [rows, cols] and x [cols, n] filled with fixed values.
struct ProductGraph {
    ProductGraph(const SessionBackend& session, int64_t rows, int64_t cols, int64_t n) {
        weight = ggml_new_tensor_2d(ggml.get(), GGML_TYPE_F32, cols, rows);
        input = ggml_new_tensor_2d(ggml.get(), GGML_TYPE_F32, cols, n);
        output = ggml_mul_mat(ggml.get(), weight, input);
        graph = ggml_new_graph(ggml.get());
        ggml_build_forward_expand(graph, output);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ggml.get(), session.backend.get()));
        std::vector<float> w(static_cast<size_t>(ggml_nelements(weight)));
        std::vector<float> x(static_cast<size_t>(ggml_nelements(input)));
        for (size_t i = 0; i < w.size(); ++i) w[i] = 0.001f * static_cast<float>(i % 97) - 0.05f;
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.002f * static_cast<float>(i % 89) - 0.09f;
        ggml_backend_tensor_set(weight, w.data(), 0, w.size() * sizeof(float));
        ggml_backend_tensor_set(input, x.data(), 0, x.size() * sizeof(float));
    }

    ggml_context_ptr ggml{ggml_init({1 << 20, nullptr, true})};
    ggml_tensor* weight = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_buffer_ptr buffer;
};

SessionOptions eight_threads() {
    SessionOptions options;
    options.threads = 8;
    return options;
}

// The pool the session's last computation ran on: none for one worker, else the one of its count.
void expect_the_pool_of_its_workers(const SessionBackend& session) {
    if (session.current_workers == 1) {
        EXPECT_EQ(session.attached_threadpool, nullptr);
        return;
    }
    ASSERT_FALSE(session.threadpools.empty());
    EXPECT_EQ(session.threadpools.front().workers, session.current_workers);
    ASSERT_NE(session.attached_threadpool, nullptr);
    EXPECT_EQ(session.attached_threadpool, session.threadpools.front().pool.get());
}

// This process's threads, from /proc/self/status.
int32_t process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    ADD_FAILURE() << "no Threads line in /proc/self/status";
    return 0;
}

// The kernel wakes the thread joining a worker before it takes the worker out of the process, so a
// freed pool's threads can still be counted for a moment after the free returns: the count is read
// again, for up to two seconds, until it comes down to the one expected.
int32_t process_threads_once_down_to(int32_t expected) {
    int32_t threads = process_threads();
    for (int attempt = 0; attempt < 400 && threads > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        threads = process_threads();
    }
    return threads;
}

// Eight spinning workers on a graph of a few microseconds made a stream of such graphs a thousand
// times slower on a busy machine: whatever the load, such a graph runs on one worker with no pool
// attached, so no worker wakes for it.
TEST(ComputeBackendWorkers, a_small_graph_on_an_eight_thread_session_runs_on_one_worker) {
    const SessionBackend session(eight_threads());
    ASSERT_NE(session.set_threadpool, nullptr);
    ProductGraph small(session, 5, 7, 1);

    ASSERT_EQ(compute_graph(session, small.graph), 0);
    EXPECT_EQ(session.current_workers, 1);
    EXPECT_EQ(session.attached_threadpool, nullptr);
}

// A session computing on two backends at once gives each part of its workers. ggml wakes every worker of
// the pool a graph starts on, and a woken worker with nothing to do takes a CPU from the ones computing:
// a computation on four of eight workers has a pool of four, whose three workers are all the threads it
// starts.
TEST(ComputeBackendWorkers, a_computation_given_part_of_the_workers_starts_only_those) {
    const int32_t threads_before = process_threads();
    auto share = std::make_shared<WorkerShare>(8);
    const SessionBackend session(eight_threads(), share);
    ProductGraph large(session, 512, 512, 64);
    const WorkerStage ours(share.get());
    {
        const WorkerStage sibling(share.get());
        const WorkerGrant computing_beside(share.get(), 8);
        ASSERT_EQ(computing_beside.workers(), 4);
        ASSERT_EQ(compute_graph(session, large.graph), 0);
        if (session.current_workers == 1) {
            GTEST_SKIP() << "the machine's load left this computation one worker, which starts no pool";
        }
        EXPECT_LE(session.current_workers, 4);
        expect_the_pool_of_its_workers(session);
        EXPECT_EQ(process_threads() - threads_before, session.current_workers - 1);
    }
    ASSERT_EQ(compute_graph(session, large.graph), 0);
    expect_the_pool_of_its_workers(session);
}

// Worker counts change with the load and the graph: a backend keeps the pools of the last few counts it
// used, and a count it comes back to finds its pool rather than starting threads anew.
TEST(ComputeBackendWorkers, only_the_pools_of_the_last_worker_counts_are_kept) {
    { const SessionBackend first(eight_threads()); }  // whatever the first backend starts for good
    const int32_t threads_outside = process_threads();
    {
        const SessionBackend session(eight_threads());
        ASSERT_NE(session.create_threadpool, nullptr);
        ASSERT_EQ(SessionBackend::kKeptThreadpools, 4u);
        const int32_t threads_before = process_threads();
        std::vector<ggml_threadpool*> made;
        for (int32_t workers = 2; workers <= 8; ++workers) {
            made.push_back(threadpool_for_workers(session, workers));
            ASSERT_NE(made.back(), nullptr) << workers;
        }
        // The pools of 5 to 8 workers remain, each with its workers but the calling thread.
        EXPECT_EQ(session.threadpools.size(), 4u);
        const int32_t kept = 4 + 5 + 6 + 7;
        EXPECT_EQ(process_threads_once_down_to(threads_before + kept) - threads_before, kept);
        EXPECT_EQ(threadpool_for_workers(session, 5), made[3]);
        // A count not kept displaces the pool used longest ago: that of 6 workers, not 5.
        EXPECT_NE(threadpool_for_workers(session, 2), nullptr);
        const int32_t kept_after_displacing = 1 + 4 + 6 + 7;
        EXPECT_EQ(process_threads_once_down_to(threads_before + kept_after_displacing) - threads_before,
                  kept_after_displacing);
        EXPECT_EQ(threadpool_for_workers(session, 5), made[3]);
    }
    EXPECT_EQ(process_threads_once_down_to(threads_outside), threads_outside);
}

TEST(ComputeBackendWorkers, large_and_small_graphs_in_turn_keep_their_values_whatever_the_workers) {
    const SessionBackend session(eight_threads());
    SessionOptions one;
    one.threads = 1;
    const SessionBackend single(one);
    ProductGraph large(session, 512, 512, 64);
    ProductGraph large_alone(single, 512, 512, 64);
    ProductGraph small(session, 5, 7, 1);
    ASSERT_EQ(compute_graph(single, large_alone.graph), 0);
    const std::vector<float> expected = read_tensor_f32(large_alone.output);

    // Switching between pooled and single-worker computations detaches and reattaches a pool.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(compute_graph(session, large.graph), 0);
        // The count depends on this machine's load at this moment, the pool only on the count.
        EXPECT_GE(session.current_workers, 1);
        EXPECT_LE(session.current_workers, 8);
        expect_the_pool_of_its_workers(session);
        const std::vector<float> y = read_tensor_f32(large.output);
        ASSERT_EQ(y.size(), expected.size());
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], expected[i], 1e-5f) << "element " << i << ", round " << round;
        }
        ASSERT_EQ(compute_graph(session, small.graph), 0);
        EXPECT_EQ(session.current_workers, 1);
        EXPECT_EQ(session.attached_threadpool, nullptr);
    }
    EXPECT_EQ(compute_graph(session, nullptr), -1);
}

}  // namespace
}  // namespace engine::runtime
