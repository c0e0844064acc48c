// Time per operation of CPU graphs, for benchmarks and profiling runs. While a profile is installed,
// every graph a CPU session computes is counted under the stage of the thread that computed it, with when
// it ran, on how many workers and how long it waited for them. A node profile (the default) also runs each
// graph one node at a time with the session's workers and adds each node's wall time under its operation
// (matrix products also under their weight type): the results are the graph's own, only slower by one
// worker wake-up per node. A schedule profile computes whole graphs as an unprofiled run does, so that it
// shows the stages' real timing. Nothing installs a profile in the server.
//
// Work that runs beside other work (speech decoding while generation goes on) names its stage, so that a
// profile of the real schedule tells the stages apart. One profile at a time, installed and read by the
// thread that runs the sessions it measures; the computations it counts may run on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <ggml-backend.h>

namespace engine::runtime {

struct OperationTiming {
    std::string operation;  // "MUL_MAT q8_0", "FLASH_ATTN_EXT", "RELU", "INT8_MUL_MAT", ...
    int64_t nodes = 0;      // nodes computed under it
    double ms = 0.0;        // their summed wall time
    double flops = 0.0;     // multiply-adds counted twice; matrix products only, else 0
};

// One graph computation of a stage, in milliseconds since the profile was made.
struct GraphRun {
    double start_ms = 0.0;
    double end_ms = 0.0;
    double wait_ms = 0.0;  // before start: waiting for workers of the session's share
    int32_t workers = 1;
};

enum class ProfileDetail {
    nodes,    // graphs one node at a time, timed per operation
    schedule  // whole graphs, timed as they run
};

class GraphProfile {
public:
    using Clock = std::chrono::steady_clock;

    explicit GraphProfile(ProfileDetail detail = ProfileDetail::nodes);

    ProfileDetail detail() const { return detail_; }
    // Milliseconds from the profile's making to `time`.
    double ms_since_start(Clock::time_point time) const;

    // Operations by time, largest first: of every stage together, or of one stage.
    std::vector<OperationTiming> by_time() const;
    std::vector<OperationTiming> by_time(const std::string& stage) const;
    // The stages whose computations were counted, in the order they first were ("" for unnamed work).
    std::vector<std::string> stages() const;
    // Wall time of a stage's graph computations, summed.
    double graph_ms(const std::string& stage) const;
    // A stage's graph computations in the order they started.
    std::vector<GraphRun> runs(const std::string& stage) const;
    double total_ms() const;
    double total_flops() const;
    int64_t graphs() const;

    // Counted under the calling thread's stage (see ScopedProfileStage). Thread-safe.
    void add_node(const ggml_tensor* node, double ms);
    void add_graph(const GraphRun& run);

private:
    std::vector<OperationTiming> sorted(const std::string* stage) const;
    void note_stage_locked();

    const ProfileDetail detail_;
    const Clock::time_point start_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, OperationTiming> operations_;  // by stage, operation
    std::vector<std::string> stages_;
    std::map<std::string, std::vector<GraphRun>> runs_;  // by stage
};

// Names the stage that the calling thread's profiled computations count under, for its lifetime (stages
// nest; the innermost names the work). Costs nothing without a profile. `name` must outlive the scope.
class ScopedProfileStage {
public:
    explicit ScopedProfileStage(const char* name);
    ScopedProfileStage(const ScopedProfileStage&) = delete;
    ScopedProfileStage& operator=(const ScopedProfileStage&) = delete;
    ~ScopedProfileStage();

private:
    const char* outer_;
};

// The operation a node is counted under.
std::string profiled_operation(const ggml_tensor* node);
// Floating-point operations of a matrix product or direct convolution node (2 m n k per batch), else 0.
double matrix_product_flops(const ggml_tensor* node);

// Installs `profile` for every later CPU session computation; null removes it.
void install_graph_profile(GraphProfile* profile);
GraphProfile* installed_graph_profile();

// Computes `graph` node by node on `backend`, adding each node's time to `profile` (not the graph's).
enum ggml_status compute_graph_profiled(ggml_backend_t backend, ggml_cgraph* graph, GraphProfile& profile);

// Installs a profile for its own lifetime.
class ScopedGraphProfile {
public:
    explicit ScopedGraphProfile(GraphProfile& profile) { install_graph_profile(&profile); }
    ScopedGraphProfile(const ScopedGraphProfile&) = delete;
    ScopedGraphProfile& operator=(const ScopedGraphProfile&) = delete;
    ~ScopedGraphProfile() { install_graph_profile(nullptr); }
};

}  // namespace engine::runtime
