// The engine's one door to ggml's backend registry: creating the backend a session asks for (by kind
// and device index, with messages that name what is missing and what is available), CPU thread
// counts, graph support checks and graph computation, where every computation on a session's CPU
// backend gets its workers from the rule of compute_workers.h.
//
// There are no graph plans. A CPU plan fixes the worker count it was made with, while the session door
// chooses the workers anew for every computation from the graph's size and the free CPUs, which keeps
// small graphs off sleeping workers on a busy machine. All code computes through that one door,
// compute_graph(const SessionBackend&, ...).
//
// Everything is looked up through the registry by registry name, and backend-specific procedures by
// name through the registry's procedure lookup, so backends added to a build are found without code
// changes. Backend plugins are never loaded from disk: this build registers its backends statically.
// A backend and its tensors are used by one session at a time; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/runtime/task_records.h"
#include "engine/runtime/task_vocabulary.h"
#include "engine/runtime/worker_share.h"

namespace engine::runtime {

// One entry of a device listing.
struct BackendDeviceInfo {
    std::string registry;     // registry name, "<unnamed>" when it reports none
    int32_t index = 0;        // device index within its registry
    std::string description;  // device description, else its name, else empty
    std::string type;         // "CPU", "GPU", "IGPU", "ACCEL", "META" or "UNKNOWN"
};

// A session's compute backend, created from its options and freed with it. Not copyable.
struct SessionBackend {
    // A backend with a worker share of its own: the session's thread count (ggml's default without one).
    explicit SessionBackend(const SessionOptions& options);
    // A backend whose computations take their workers from `share`, together with the other backends of it.
    SessionBackend(const SessionOptions& options, std::shared_ptr<WorkerShare> share);
    SessionBackend(const SessionBackend&) = delete;
    SessionBackend& operator=(const SessionBackend&) = delete;
    ~SessionBackend();

    // `kind` unless it is best; for best, the kind of the backend actually created.
    BackendKind effective_kind() const;
    // True when the created backend's device is a CPU device.
    bool is_cpu() const;

    BackendKind kind;
    int32_t device;
    int32_t threads;
    // Where the CPU computations of this backend take their workers (never null).
    std::shared_ptr<WorkerShare> worker_share;
    // CPU backends with more than one thread keep their workers across computations, asleep between
    // them: without a pool, ggml starts and joins every worker for each graph, which makes a stream of
    // small graphs many times slower with more threads. A computation runs on a pool of exactly its
    // worker count: starting a graph wakes every worker of the pool it computes on, and a woken worker
    // with nothing to do takes a CPU from the ones computing (and, as a runnable thread, makes the CPUs
    // look busier than they are to the next worker count). A backend keeps the pools of the last
    // kKeptThreadpools counts it used, the latest first: counts change with the load and the graph, and a
    // pool kept for every count would hold some thirty sleeping threads at eight workers and thousands
    // at the largest thread counts. Declared before `backend`, which uses them, so that they are freed
    // after it.
    struct Threadpool {
        int32_t workers;
        std::unique_ptr<ggml_threadpool, void (*)(ggml_threadpool*)> pool;
    };
    static constexpr size_t kKeptThreadpools = 4;
    mutable std::vector<Threadpool> threadpools;
    // The registry's procedures for pools; all null where the backend cannot have them.
    ggml_threadpool* (*create_threadpool)(ggml_threadpool_params*) = nullptr;
    void (*free_threadpool)(ggml_threadpool*) = nullptr;
    void (*set_threadpool)(ggml_backend_t, ggml_threadpool*) = nullptr;
    ggml_backend_ptr backend;  // never null after construction
    // What compute_graph last set the CPU backend to: its worker count and the pool attached (none for a
    // single-worker computation, which then wakes no worker). Changed only by the one session using the
    // backend.
    mutable int32_t current_workers = 0;
    mutable ggml_threadpool* attached_threadpool = nullptr;
};

// The CPU backend's pool for computations on `workers` (more than one) workers, made now when none of the
// kept pools has that count; it then displaces the pool used longest ago, which is never the attached
// one (the attached pool is the one used last). Workers sleep between graphs instead of polling: a
// polling worker takes a CPU from every other process while the session waits for its next graph. They
// float over the process's CPUs (no strict placement), so the scheduler can move them away from busy
// ones. Null where the backend has no pools or the pool cannot be made.
ggml_threadpool* threadpool_for_workers(const SessionBackend& session, int32_t workers);

// A second backend of the same kind, device and thread count that shares `backend`'s workers, for a
// session that computes on two backends at once. Throws what creating `backend` threw.
std::unique_ptr<SessionBackend> make_sibling_backend(const SessionBackend& backend);

// Registries in registry order, devices in index order.
std::vector<BackendDeviceInfo> enumerate_backend_devices();

// A new backend owned by the caller. Throws "Failed to initialize CPU backend", "Failed to initialize
// best backend", "Unsupported backend type" or the messages of create_device_backend.
ggml_backend_t create_backend(BackendKind kind, int32_t device);
// A backend on device `device` of the kind's registry; `display_name` is "CUDA", "HIP", "Vulkan" or "Metal".
ggml_backend_t create_device_backend(BackendKind kind, const std::string& display_name, int32_t device);
// The message for a kind or device that this process cannot provide, with the devices it can.
std::string describe_missing_backend(BackendKind kind, const std::string& display_name, int32_t device);
// The first registry whose name is one of the kind's registry names, or null.
ggml_backend_reg_t find_backend_registry(BackendKind kind);
// What a server runs on when nothing names a backend: the first of cuda, hip, vulkan and metal that this
// build registers with at least one device, else cpu. A build has its backends fixed at compile time, so
// the answer never changes within a process.
BackendKind first_available_backend();

bool backend_has_kind(ggml_backend_t backend, BackendKind kind);
// cpu for a CPU device, else the first of hip, cuda, vulkan, metal that matches, else best.
BackendKind backend_kind_of(ggml_backend_t backend);
bool is_cpu_backend(ggml_backend_t backend);
bool is_cpu_kind(BackendKind kind);

// Sets the CPU backend's worker count; does nothing for a null or non-CPU backend.
void set_backend_threads(ggml_backend_t backend, int32_t threads);
// Asks a CUDA or HIP backend to drop what it cached for `graph`; does nothing elsewhere.
void clear_cuda_graph(ggml_backend_t backend, ggml_cgraph* graph);
// Throws "<label> contains unsupported backend op '<op>' at node <i> tensor '<name>'" for the first
// node the backend cannot run; `label` may be null ("graph").
void validate_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, const char* label);

// The session compute door: computes `graph` on the session's backend, on a CPU backend with the
// workers compute_workers_now grants it for the session's thread count (ggml's default count when the
// session set none), chosen anew for every computation from the graph's size and the free CPUs, and
// taken from the backend's worker share for as long as the computation runs.
// ggml's status of the computation (0 success); -1 for a null backend or graph.
int32_t compute_graph(const SessionBackend& backend, ggml_cgraph* graph);

}  // namespace engine::runtime
