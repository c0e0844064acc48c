// Node-at-a-time graph computation for profiles.
#include "engine/runtime/graph_profile.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/runtime/compute_workers.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/int8_mul_mat.h"

namespace engine::runtime {
namespace {

// Measures where graph time goes by computing a graph one node at a time and adding each node's
// time and flops to a profile. Entries are filed under the stage label of the thread that records
// them, which ScopedProfileStage sets and restores. Whole-graph runs are kept apart from node
// timings, so graph_ms and total_ms draw on different records. The profile's mutex guards both,
// and the reporting methods return copies or sums. The installed profile is a plain pointer shared
// by all threads and not owned here.
std::atomic<GraphProfile*> installed{nullptr};
thread_local const char* current_stage = "";

}  // namespace

// Matrix products carry the type of their first operand in the name, so products with f16 and with
// quantized weights are summed as separate operations.
std::string profiled_operation(const ggml_tensor* node) {
    std::string operation = ggml_ext::node_op_name(node);
    if ((node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) && node->src[0] != nullptr) {
        operation += std::string(" ") + ggml_type_name(node->src[0]->type);
    }
    return operation;
}

double matrix_product_flops(const ggml_tensor* node) {
    if (node->op == GGML_OP_CUSTOM) {
        return ggml_ext::int8_mul_mat_flops(node) + ggml_ext::conv_1d_direct_flops(node) +
               ggml_ext::f32_mul_mat_flops(node);
    }
    // Operations other than plain and custom matrix products count as 0, GGML_OP_MUL_MAT_ID
    // included, so a flops total describes product work and not the whole graph.
    if (node->op != GGML_OP_MUL_MAT || node->src[0] == nullptr) {
        return 0.0;
    }
    // out (m, n, batches) = a (k, m) x b (k, n)
    const double k = static_cast<double>(node->src[0]->ne[0]);
    // One multiplication and one addition per element of k for each output value: k = 512 with a
    // 256 x 10 output gives 2 x 512 x 2560 = 2,621,440.
    return 2.0 * k * static_cast<double>(node->ne[0]) * static_cast<double>(node->ne[1]) *
           static_cast<double>(node->ne[2]) * static_cast<double>(node->ne[3]);
}

GraphProfile::GraphProfile(ProfileDetail detail) : detail_(detail), start_(Clock::now()) {}

double GraphProfile::ms_since_start(Clock::time_point time) const {
    return std::chrono::duration<double, std::milli>(time - start_).count();
}

// The caller must hold mutex_. Stages stay in the order in which they were first recorded.
void GraphProfile::note_stage_locked() {
    if (std::find(stages_.begin(), stages_.end(), current_stage) == stages_.end()) {
        stages_.emplace_back(current_stage);
    }
}

void GraphProfile::add_node(const ggml_tensor* node, double ms) {
    // Name and flops depend on the node alone, so they are worked out before the lock is taken.
    const std::string operation = profiled_operation(node);
    const double flops = matrix_product_flops(node);
    const std::lock_guard lock(mutex_);
    note_stage_locked();
    OperationTiming& timing = operations_[{current_stage, operation}];
    timing.operation = operation;
    timing.nodes += 1;
    timing.ms += ms;
    timing.flops += flops;
}

void GraphProfile::add_graph(const GraphRun& run) {
    const std::lock_guard lock(mutex_);
    note_stage_locked();
    // The list stays sorted by start: with runs at 0, 5 and 9 ms, one at 7 goes before 9, and an
    // equal start goes after those already there.
    std::vector<GraphRun>& runs = runs_[current_stage];
    // Runs of one stage come from one thread at a time, so they arrive nearly in order.
    runs.insert(std::upper_bound(runs.begin(), runs.end(), run,
                                 [](const GraphRun& a, const GraphRun& b) { return a.start_ms < b.start_ms; }),
                run);
}

// A null stage merges all stages: an operation with 3 ms in one and 5 ms in another becomes a
// single entry of 8 ms. The lock covers only the merging; sorting works on the local copy.
std::vector<OperationTiming> GraphProfile::sorted(const std::string* stage) const {
    std::map<std::string, OperationTiming> merged;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, timing] : operations_) {
            if (stage != nullptr && key.first != *stage) {
                continue;
            }
            OperationTiming& sum = merged[key.second];
            sum.operation = timing.operation;
            sum.nodes += timing.nodes;
            sum.ms += timing.ms;
            sum.flops += timing.flops;
        }
    }
    std::vector<OperationTiming> timings;
    timings.reserve(merged.size());
    for (const auto& entry : merged) {
        timings.push_back(entry.second);
    }
    std::sort(timings.begin(), timings.end(),
              [](const OperationTiming& a, const OperationTiming& b) { return a.ms > b.ms; });
    return timings;
}

std::vector<OperationTiming> GraphProfile::by_time() const {
    return sorted(nullptr);
}

std::vector<OperationTiming> GraphProfile::by_time(const std::string& stage) const {
    return sorted(&stage);
}

std::vector<std::string> GraphProfile::stages() const {
    const std::lock_guard lock(mutex_);
    return stages_;
}

// Adds up run lengths, not elapsed time: runs from 0 to 4 and from 3 to 10 ms give 11. The lock is
// taken inside runs().
double GraphProfile::graph_ms(const std::string& stage) const {
    double total = 0.0;
    for (const GraphRun& run : runs(stage)) {
        total += run.end_ms - run.start_ms;
    }
    return total;
}

std::vector<GraphRun> GraphProfile::runs(const std::string& stage) const {
    const std::lock_guard lock(mutex_);
    // Uses find because indexing would add an empty entry for an unknown stage, which a const
    // method cannot do.
    const auto found = runs_.find(stage);
    return found == runs_.end() ? std::vector<GraphRun>{} : found->second;
}

int64_t GraphProfile::graphs() const {
    const std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [stage, runs] : runs_) {
        count += runs.size();
    }
    return static_cast<int64_t>(count);
}

double GraphProfile::total_ms() const {
    const std::lock_guard lock(mutex_);
    double total = 0.0;
    for (const auto& entry : operations_) {
        total += entry.second.ms;
    }
    return total;
}

double GraphProfile::total_flops() const {
    const std::lock_guard lock(mutex_);
    double total = 0.0;
    for (const auto& entry : operations_) {
        total += entry.second.flops;
    }
    return total;
}

// Keeps the pointer, not a copy of the text, so the name must outlive the scope. Scopes nest on
// one thread, and each puts back the label it found.
ScopedProfileStage::ScopedProfileStage(const char* name) : outer_(current_stage) {
    current_stage = name;
}

ScopedProfileStage::~ScopedProfileStage() {
    current_stage = outer_;
}

// Replaces whichever profile was installed. The caller keeps ownership and must keep the profile
// alive while any thread may still use it.
void install_graph_profile(GraphProfile* profile) {
    installed.store(profile);
}

GraphProfile* installed_graph_profile() {
    return installed.load();
}

// Nodes run in graph order, which places inputs before their users, so each one-node graph finds
// its operands computed. The graph's tensors must already be allocated, since the context here
// holds no tensor data.
enum ggml_status compute_graph_profiled(ggml_backend_t backend, ggml_cgraph* graph, GraphProfile& profile) {
    // A context holding only the description of a one-node graph, refilled for every node.
    const ggml_init_params params{ggml_graph_overhead_custom(1, false), nullptr, true};
    const ggml_context_ptr context(ggml_init(params));
    if (!context) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    ggml_cgraph* single = ggml_new_graph_custom(context.get(), 1, false);
    const int node_count = ggml_graph_n_nodes(graph);
    for (int i = 0; i < node_count; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (node_computes_nothing(node)) {
            continue;
        }
        // The graph has room for one node, so it must be emptied before the next is added.
        ggml_graph_clear(single);
        ggml_graph_add_node(single, node);
        const auto start = std::chrono::steady_clock::now();
        // This call returns once the node is finished, so the time is that of the work, plus the
        // cost of starting a graph for each node.
        const enum ggml_status status = ggml_backend_graph_compute(backend, single);
        profile.add_node(node,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Checked after recording, so a failed node still appears in the profile; the nodes after
        // it are not run.
        if (status != GGML_STATUS_SUCCESS) {
            return status;
        }
    }
    return GGML_STATUS_SUCCESS;
}

}  // namespace engine::runtime
