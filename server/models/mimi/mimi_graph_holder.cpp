// Release order, placement and allocation of a Mimi graph, and its computation.
#include "models/mimi/mimi_graph_holder.h"

#include <stdexcept>

namespace engine::models::mimi {

// Describes a graph in a ggml context, places its tensors on a backend and computes it. Building
// goes through two contexts: a temporary one that only measures how much metadata the builder
// needs, then the holder's own, from which the graph is made and allocated. A context that is too
// small or an allocation that fails ends in an exception.
MimiGraphHolder::~MimiGraphHolder() {
    release();
}

void MimiGraphHolder::release() {
    allocator.reset();
    context.reset();
    // The graph object lives in the context's memory, so the pointer is dead once the context is
    // gone.
    graph = nullptr;
}

bool MimiGraphHolder::init_context(uint64_t context_bytes) {
    ggml_init_params params{};
    params.mem_size = static_cast<size_t>(context_bytes);
    params.mem_buffer = nullptr;
    // Only descriptions go into the context; tensor data gets its memory from the graph allocator.
    params.no_alloc = true;
    context.reset(ggml_init(params));
    return context != nullptr;
}

namespace {

// Metadata room of the measuring context: far more than any Mimi graph's node descriptions need.
constexpr uint64_t kMeasureContextBytes = 64ull << 20;

uint64_t graph_room_bytes() {
    return ggml_graph_overhead_custom(kMimiGraphNodes, false) + 1024;
}

}  // namespace

void build_mimi_graph(MimiGraphHolder& holder, ggml_backend_t backend, runtime::BackendKind kind,
                      uint64_t context_bytes, const char* label, const MimiGraphMessages& messages,
                      const MimiGraphBuilder& build) {
    holder.release();
    {
        // The inner scope frees this context before the real one is made. Handles stored by its
        // build become stale, and the second build has to replace them.
        MimiGraphHolder measure;
        if (!measure.init_context(kMeasureContextBytes)) {
            throw std::runtime_error(messages.context_failed);
        }
        build({measure.context.get(), label, kind});
        // The graph object shares the context with the tensor descriptions, so its room counts
        // too.
        if (ggml_used_mem(measure.context.get()) + graph_room_bytes() > context_bytes) {
            throw std::runtime_error(messages.allocation_failed);
        }
    }
    if (!holder.init_context(context_bytes)) {
        throw std::runtime_error(messages.context_failed);
    }
    if (!holder.allocate_graph(backend, build({holder.context.get(), label, kind}))) {
        throw std::runtime_error(messages.allocation_failed);
    }
}

bool MimiGraphHolder::allocate_graph(ggml_backend_t backend, const std::vector<ggml_tensor*>& outputs) {
    // ggml aborts instead of failing when the graph's node room does not fit the context.
    if (ggml_get_mem_size(context.get()) - ggml_used_mem(context.get()) < graph_room_bytes()) {
        release();
        return false;
    }
    graph = ggml_new_graph_custom(context.get(), kMimiGraphNodes, false);
    for (ggml_tensor* output : outputs) {
        // Adds the output together with everything it depends on, dependencies first.
        ggml_build_forward_expand(graph, output);
    }
    allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!allocator || !ggml_gallocr_reserve(allocator.get(), graph) ||
        !ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        release();
        return false;
    }
    return true;
}

void compute_mimi_graph(const runtime::SessionBackend& backend, ggml_cgraph* graph, const std::string& label) {
    const int32_t status = runtime::compute_graph(backend, graph);
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(label + " compute failed: " + ggml_status_to_string(static_cast<ggml_status>(status)));
    }
}

}  // namespace engine::models::mimi
