// Backend creation and graph execution over ggml's registry.
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/graph_profile.h"

#include <ggml.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/runtime/compute_workers.h"

namespace engine::runtime {
namespace {

using ClearCudaGraphFn = void (*)(ggml_backend_t, ggml_cgraph*);

// The registry names that provide devices of each kind (cpu and best have none).
std::vector<std::string_view> registry_names(BackendKind kind) {
    // These strings must equal what ggml reports for the registry, which can differ from the
    // display names in create_backend: hip is looked up as "ROCm" but shown as "HIP", and metal as
    // "MTL" but shown as "Metal".
    switch (kind) {
        case BackendKind::cuda:
            return {"CUDA", "MUSA"};
        case BackendKind::hip:
            return {"ROCm"};
        case BackendKind::vulkan:
            return {"Vulkan"};
        case BackendKind::metal:
            return {"MTL"};
        default:
            // With no names, find_backend_registry returns null and backend_has_kind returns false
            // for cpu and best. CPU backends are recognised by device type instead, in
            // is_cpu_backend.
            return {};
    }
}

// The static build registers its backends while the program starts; an empty registry means the
// build is broken, and loading plugins from the working folder would run whatever lies there.
void require_registered_backends() {
    if (ggml_backend_reg_count() == 0) {
        throw std::runtime_error("no ggml backend is registered in this build");
    }
}

std::string device_type_name(enum ggml_backend_dev_type type) {
    // The switch works on the integer value, so a device type outside 0 to 4 is listed as
    // "UNKNOWN" instead of failing the listing.
    switch (static_cast<int>(type)) {
        case 0:
            return "CPU";
        case 1:
            return "GPU";
        case 2:
            return "IGPU";
        case 3:
            return "ACCEL";
        case 4:
            return "META";
        default:
            return "UNKNOWN";
    }
}

// Null for a null backend and for one that reports no device, so callers test the result before
// looking up a name or a procedure.
ggml_backend_reg_t registry_of(ggml_backend_t backend) {
    if (backend == nullptr) {
        return nullptr;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    return device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
}

using ThreadpoolNew = ggml_threadpool* (*)(ggml_threadpool_params*);
using ThreadpoolFree = void (*)(ggml_threadpool*);
using SetThreadpool = void (*)(ggml_backend_t, ggml_threadpool*);

// Finds the pool procedures of a CPU session backend's registry; backends without them keep ggml's
// per-graph workers.
void find_threadpool_procedures(SessionBackend& session) {
    ggml_backend_t backend = session.backend.get();
    if (!is_cpu_backend(backend)) {
        return;
    }
    ggml_backend_reg_t registry = registry_of(backend);
    if (registry == nullptr) {
        return;
    }
    auto create = reinterpret_cast<ThreadpoolNew>(ggml_backend_reg_get_proc_address(registry, "ggml_threadpool_new"));
    auto release =
        reinterpret_cast<ThreadpoolFree>(ggml_backend_reg_get_proc_address(registry, "ggml_threadpool_free"));
    auto attach =
        reinterpret_cast<SetThreadpool>(ggml_backend_reg_get_proc_address(registry, "ggml_backend_cpu_set_threadpool"));
    // All three procedures are stored or none. use_cpu_workers tests only set_threadpool and
    // threadpool_for_workers only create_threadpool, so a partial set would let one of them call a
    // null pointer or create a pool that cannot be freed.
    if (create == nullptr || release == nullptr || attach == nullptr) {
        return;
    }
    session.create_threadpool = create;
    session.free_threadpool = release;
    session.set_threadpool = attach;
}

// The worker count a session asks for: its own, else the CPU backend's default.
int32_t requested_workers(const SessionBackend& session) {
    return session.threads > 0 ? session.threads : GGML_DEFAULT_N_THREADS;
}

// Sets the session's CPU backend to `workers`, with its pool of that many for more than one worker and
// without a pool for one: a pooled single-worker computation would still wake every sleeping worker.
void use_cpu_workers(const SessionBackend& session, int32_t workers) {
    // current_workers mirrors the count last given to the backend, so a run of graphs with the
    // same count skips the procedure lookup in set_backend_threads.
    if (workers != session.current_workers) {
        set_backend_threads(session.backend.get(), workers);
        session.current_workers = workers;
    }
    if (session.set_threadpool == nullptr) {
        return;
    }
    // When a pool for this count cannot be made, the null result detaches the previous pool below.
    // The computation then runs on ggml's per-graph workers, not on a pool of another size.
    ggml_threadpool* pool = workers > 1 ? threadpool_for_workers(session, workers) : nullptr;
    if (pool != session.attached_threadpool) {
        session.set_threadpool(session.backend.get(), pool);
        session.attached_threadpool = pool;
    }
}

}  // namespace

ggml_threadpool* threadpool_for_workers(const SessionBackend& session, int32_t workers) {
    if (session.create_threadpool == nullptr) {
        return nullptr;
    }
    auto& pools = session.threadpools;
    // Pools are matched by exact count: a pool of 8 is not used for a request of 4.
    const auto kept = std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p.workers == workers; });
    if (kept != pools.end()) {
        // Moves the found pool to the front and shifts the ones before it back by one: with counts
        // 8, 4, 2 kept, a request for 2 leaves 2, 8, 4. That order is what makes the last entry
        // the one used longest ago. The pools are held by pointer, so attached_threadpool stays
        // valid through the move.
        std::rotate(pools.begin(), kept, kept + 1);
        return pools.front().pool.get();
    }
    ggml_threadpool_params params = ggml_threadpool_params_default(workers);
    params.poll = 0;
    params.strict_cpu = false;
    // The new pool is made before an old one is dropped, so a failure here leaves the kept pools
    // as they were.
    ggml_threadpool* made = session.create_threadpool(&params);
    if (made == nullptr) {
        return nullptr;
    }
    // At the limit of four, the last entry is freed to make room: with 8, 4, 2, 6 kept, a request
    // for 3 frees the pool of 6 and leaves 3, 8, 4, 2.
    if (pools.size() == SessionBackend::kKeptThreadpools) {
        pools.pop_back();
    }
    // The pool carries the registry's own free procedure as its deleter, so dropping the entry
    // releases it through the registry that made it.
    pools.insert(pools.begin(), SessionBackend::Threadpool{workers, {made, session.free_threadpool}});
    return made;
}

// The share gets the same fallback count as requested_workers, so a backend that sets no thread
// count can still ask for as many workers as its own share was made for.
SessionBackend::SessionBackend(const SessionOptions& options)
    : SessionBackend(options,
                     std::make_shared<WorkerShare>(options.threads > 0 ? options.threads : GGML_DEFAULT_N_THREADS)) {}

// create_backend runs in the initialiser list, so when the kind or device cannot be provided the
// constructor throws and no session backend exists.
SessionBackend::SessionBackend(const SessionOptions& options, std::shared_ptr<WorkerShare> share)
    : kind(options.backend),
      device(options.device),
      threads(options.threads),
      worker_share(std::move(share)),
      backend(create_backend(options.backend, options.device)) {
    // Without an explicit count current_workers stays 0, so the first CPU computation sets the
    // backend's count whatever number of workers it is granted.
    if (threads > 0) {
        set_backend_threads(backend.get(), threads);
        current_workers = threads;
    }
    // One thread needs no pool, because use_cpu_workers attaches one only above one worker. A
    // session on the default count does not look the procedures up either and uses ggml's
    // per-graph workers.
    if (threads > 1) {
        find_threadpool_procedures(*this);
    }
}

SessionBackend::~SessionBackend() = default;

// Only the worker share is common to both backends. The sibling has its own pools, current_workers
// and attached pool, and shared ownership keeps the share alive whichever of the two is freed
// first.
std::unique_ptr<SessionBackend> make_sibling_backend(const SessionBackend& backend) {
    SessionOptions options;
    options.backend = backend.kind;
    options.device = backend.device;
    options.threads = backend.threads;
    return std::make_unique<SessionBackend>(options, backend.worker_share);
}

// For a session that asked for best, this can still return best, when the created backend is not a
// CPU one and its registry matches none of the known names.
BackendKind SessionBackend::effective_kind() const {
    return kind == BackendKind::best ? backend_kind_of(backend.get()) : kind;
}

bool SessionBackend::is_cpu() const {
    return is_cpu_backend(backend.get());
}

std::vector<BackendDeviceInfo> enumerate_backend_devices() {
    require_registered_backends();
    std::vector<BackendDeviceInfo> devices;
    const size_t registry_count = ggml_backend_reg_count();
    for (size_t r = 0; r < registry_count; ++r) {
        ggml_backend_reg_t registry = ggml_backend_reg_get(r);
        if (registry == nullptr) {
            continue;
        }
        const char* registry_name = ggml_backend_reg_name(registry);
        const size_t device_count = ggml_backend_reg_dev_count(registry);
        for (size_t d = 0; d < device_count; ++d) {
            ggml_backend_dev_t device = ggml_backend_reg_dev_get(registry, d);
            if (device == nullptr) {
                continue;
            }
            BackendDeviceInfo info;
            info.registry = registry_name != nullptr ? registry_name : "<unnamed>";
            // The index is the position in the registry, not in the listing: it starts again at 0
            // for each registry and counts skipped null devices, so it can be passed as `device`
            // to create_device_backend.
            info.index = static_cast<int32_t>(d);
            const char* description = ggml_backend_dev_description(device);
            const char* name = ggml_backend_dev_name(device);
            if (description != nullptr && description[0] != '\0') {
                info.description = description;
            } else if (name != nullptr) {
                info.description = name;
            }
            info.type = device_type_name(ggml_backend_dev_type(device));
            devices.push_back(std::move(info));
        }
    }
    return devices;
}

ggml_backend_t create_backend(BackendKind kind, int32_t device) {
    require_registered_backends();
    // The cpu and best cases take no notice of `device`; the other kinds use it as an index into
    // their registry.
    switch (kind) {
        case BackendKind::cpu: {
            ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error("Failed to initialize CPU backend");
            }
            return backend;
        }
        case BackendKind::cuda:
            return create_device_backend(kind, "CUDA", device);
        case BackendKind::hip:
            return create_device_backend(kind, "HIP", device);
        case BackendKind::vulkan:
            return create_device_backend(kind, "Vulkan", device);
        case BackendKind::metal:
            return create_device_backend(kind, "Metal", device);
        case BackendKind::best: {
            ggml_backend_t backend = ggml_backend_init_best();
            if (backend == nullptr) {
                throw std::runtime_error("Failed to initialize best backend");
            }
            return backend;
        }
    }
    // Reached only for a kind value that none of the cases handles.
    throw std::runtime_error("Unsupported backend type");
}

ggml_backend_t create_device_backend(BackendKind kind, const std::string& display_name, int32_t device) {
    // Checked before the casts to size_t below, where -1 would turn into a huge index and be
    // reported as a missing device.
    if (device < 0) {
        throw std::runtime_error(display_name + " backend requested with negative device index");
    }
    ggml_backend_reg_t registry = find_backend_registry(kind);
    // Valid indices run from 0 to the count less one: with two devices, index 2 falls through to
    // the message at the end. A missing registry and a null device entry end there too, while a
    // device that exists but will not start gets its own error.
    if (registry != nullptr && static_cast<size_t>(device) < ggml_backend_reg_dev_count(registry)) {
        ggml_backend_dev_t dev = ggml_backend_reg_dev_get(registry, static_cast<size_t>(device));
        if (dev != nullptr) {
            ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error("Failed to initialize " + display_name + " backend on device " +
                                         std::to_string(device));
            }
            return backend;
        }
    }
    throw std::runtime_error(describe_missing_backend(kind, display_name, device));
}

std::string describe_missing_backend(BackendKind kind, const std::string& display_name, int32_t device) {
    std::string text = display_name + " backend requested but ";
    // Separates a kind that is absent from the build from a kind that is present but lacks the
    // requested index, since the two need different remedies.
    if (ggml_backend_reg_t registry = find_backend_registry(kind)) {
        const char* name = ggml_backend_reg_name(registry);
        text += "registry '" + std::string(name != nullptr ? name : "") + "' has no device " + std::to_string(device);
    } else {
        text += "it is not registered in this build";
    }
    std::string listing;
    // Entries are joined in the form CUDA:0 "description" [GPU], the quoted part being left out
    // when the device has no text. With no backend registered at all, enumerate_backend_devices
    // throws its own error here and that one reaches the caller.
    for (const BackendDeviceInfo& info : enumerate_backend_devices()) {
        if (!listing.empty()) {
            listing += ", ";
        }
        listing += info.registry + ":" + std::to_string(info.index);
        if (!info.description.empty()) {
            listing += " \"" + info.description + "\"";
        }
        listing += " [" + info.type + "]";
    }
    return text + " (available: " + (listing.empty() ? "none" : listing) + ")";
}

ggml_backend_reg_t find_backend_registry(BackendKind kind) {
    const auto names = registry_names(kind);
    if (names.empty()) {
        return nullptr;
    }
    // The outer loop follows registry order, so if both "CUDA" and "MUSA" are registered, the one
    // registered first wins, not the one listed first in registry_names.
    const size_t registry_count = ggml_backend_reg_count();
    for (size_t r = 0; r < registry_count; ++r) {
        ggml_backend_reg_t registry = ggml_backend_reg_get(r);
        const char* name = registry != nullptr ? ggml_backend_reg_name(registry) : nullptr;
        if (name == nullptr) {
            continue;
        }
        for (std::string_view candidate : names) {
            // Compares the characters, not the pointers; the match is exact and case-sensitive.
            if (candidate == name) {
                return registry;
            }
        }
    }
    return nullptr;
}

BackendKind first_available_backend() {
    // The order is the preference. A registry without devices is passed over: with CUDA registered
    // but no device found and one Vulkan device present, the answer is vulkan. No device is
    // started here, so create_backend can still fail for the kind returned.
    for (BackendKind kind : {BackendKind::cuda, BackendKind::hip, BackendKind::vulkan, BackendKind::metal}) {
        ggml_backend_reg_t registry = find_backend_registry(kind);
        if (registry != nullptr && ggml_backend_reg_dev_count(registry) > 0) {
            return kind;
        }
    }
    return BackendKind::cpu;
}

bool backend_has_kind(ggml_backend_t backend, BackendKind kind) {
    ggml_backend_reg_t registry = registry_of(backend);
    const char* name = registry != nullptr ? ggml_backend_reg_name(registry) : nullptr;
    if (name == nullptr) {
        return false;
    }
    for (std::string_view candidate : registry_names(kind)) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

BackendKind backend_kind_of(ggml_backend_t backend) {
    // CPU is settled by device type first, as registry_names has no entry for it. The name lists
    // of the remaining kinds do not overlap, so their order does not change the result.
    if (is_cpu_backend(backend)) {
        return BackendKind::cpu;
    }
    for (BackendKind kind : {BackendKind::hip, BackendKind::cuda, BackendKind::vulkan, BackendKind::metal}) {
        if (backend_has_kind(backend, kind)) {
            return kind;
        }
    }
    return BackendKind::best;
}

bool is_cpu_backend(ggml_backend_t backend) {
    if (backend == nullptr) {
        return false;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    // Looks at the device type and not the registry name, so an accelerator device (type ACCEL)
    // does not count as a CPU backend, even though it may compute on the host.
    return device != nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

bool is_cpu_kind(BackendKind kind) {
    return kind == BackendKind::cpu;
}

// This does not update a session's current_workers. Called directly on a session's backend, it
// would leave that record stale, and use_cpu_workers could then skip a change that is needed.
void set_backend_threads(ggml_backend_t backend, int32_t threads) {
    if (!is_cpu_backend(backend)) {
        return;
    }
    ggml_backend_reg_t registry = registry_of(backend);
    if (registry == nullptr) {
        return;
    }
    // The setter is found by name because it belongs to the CPU backend's registry, not to ggml's
    // general interface. A registry without it leaves the count unchanged.
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(registry, "ggml_backend_set_n_threads"));
    if (set_threads != nullptr) {
        set_threads(backend, threads);
    }
}

void clear_cuda_graph(ggml_backend_t backend, ggml_cgraph* graph) {
    if (backend == nullptr || graph == nullptr) {
        return;
    }
    // Both kinds are looked up under the same CUDA procedure name. Where the registry does not
    // offer it, the call does nothing.
    if (!backend_has_kind(backend, BackendKind::cuda) && !backend_has_kind(backend, BackendKind::hip)) {
        return;
    }
    ggml_backend_reg_t registry = registry_of(backend);
    auto clear = reinterpret_cast<ClearCudaGraphFn>(
        ggml_backend_reg_get_proc_address(registry, "ggml_backend_cuda_clear_graph"));
    if (clear != nullptr) {
        clear(backend, graph);
    }
}

void validate_backend_graph(ggml_backend_t backend, ggml_cgraph* graph, const char* label) {
    if (backend == nullptr || graph == nullptr) {
        throw std::runtime_error("Cannot validate backend graph support for null backend or graph");
    }
    const int node_count = ggml_graph_n_nodes(graph);
    for (int i = 0; i < node_count; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        // Null entries are skipped, and the check stops at the first unsupported node, so later
        // ones are not reported.
        if (node == nullptr || ggml_backend_supports_op(backend, node)) {
            continue;
        }
        std::string op = ggml_op_name(node->op);
        // All unary functions share one op code, so the function's name is added, as in
        // "UNARY/GELU"; without it the message would not say which one is unsupported.
        if (node->op == GGML_OP_UNARY) {
            op += std::string("/") + ggml_unary_op_name(ggml_get_unary_op(node));
        }
        const std::string name = node->name[0] != '\0' ? node->name : "<unnamed>";
        throw std::runtime_error(std::string(label != nullptr ? label : "graph") +
                                 " contains unsupported backend op '" + op + "' at node " + std::to_string(i) +
                                 " tensor '" + name + "'");
    }
}

int32_t compute_graph(const SessionBackend& backend, ggml_cgraph* graph) {
    if (!backend.backend || graph == nullptr) {
        return -1;
    }
    // Other devices need no CPU workers, so their graphs bypass the worker share, the pools and
    // the profile.
    if (!backend.is_cpu()) {
        return static_cast<int32_t>(ggml_backend_graph_compute(backend.backend.get(), graph));
    }
    // Gives the number to ask for, before sharing. A graph of 100 computing nodes and 6e7
    // operations has a ratio of 6e7 / (100 * 1e5) = 6, so floor(0.5 + sqrt(6.25)) = 3 workers are
    // worth starting out of 8 requested, and fewer if other threads hold the CPUs.
    const int32_t wanted = compute_workers_now(estimate_graph_work(graph), requested_workers(backend));
    GraphProfile* profile = installed_graph_profile();
    // The wait for workers is timed only for a profile.
    const GraphProfile::Clock::time_point asked =
        profile != nullptr ? GraphProfile::Clock::now() : GraphProfile::Clock::time_point{};
    // Held until the computation ends: a backend computing beside another of its session shares its workers.
    const WorkerGrant grant(backend.worker_share.get(), wanted);
    // Uses the granted count, not the wanted one, and must come after the grant and before the
    // computation, which runs with whatever count and pool the backend has at that moment.
    use_cpu_workers(backend, grant.workers());
    if (profile == nullptr) {
        return static_cast<int32_t>(ggml_backend_graph_compute(backend.backend.get(), graph));
    }
    const GraphProfile::Clock::time_point start = GraphProfile::Clock::now();
    // Node detail goes through compute_graph_profiled; any other detail level runs the graph in
    // one call and records only the entry for the whole graph.
    const enum ggml_status status = profile->detail() == ProfileDetail::nodes
                                        ? compute_graph_profiled(backend.backend.get(), graph, *profile)
                                        : ggml_backend_graph_compute(backend.backend.get(), graph);
    const double start_ms = profile->ms_since_start(start);
    // Records start, end, wait and workers, in milliseconds since the profile began: asked at 10.0
    // and started at 12.5 gives a wait of 2.5. The wait also covers use_cpu_workers, including the
    // making of a new pool. The entry is added whatever the status, so failed computations appear
    // as well.
    profile->add_graph({start_ms, profile->ms_since_start(GraphProfile::Clock::now()),
                        start_ms - profile->ms_since_start(asked), grant.workers()});
    return static_cast<int32_t>(status);
}

}  // namespace engine::runtime
