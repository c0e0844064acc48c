// The ggml resources of one Mimi graph, released in a fixed order, and the one computation path every
// Mimi graph takes.
//
// A holder owns the no-alloc context that describes the graph and the graph allocator that places every
// tensor of it (inputs and outputs kept whole); destruction releases the allocator, then the context
// (and with it the graph). Not copyable; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"

namespace engine::models::mimi {

// Node room of every Mimi graph.
inline constexpr size_t kMimiGraphNodes = 32768;

struct MimiGraphHolder {
    MimiGraphHolder() = default;
    MimiGraphHolder(const MimiGraphHolder&) = delete;
    MimiGraphHolder& operator=(const MimiGraphHolder&) = delete;
    MimiGraphHolder(MimiGraphHolder&&) noexcept = default;
    MimiGraphHolder& operator=(MimiGraphHolder&&) noexcept = default;
    ~MimiGraphHolder();

    // Creates the no-alloc context of `context_bytes`; false when ggml cannot.
    bool init_context(uint64_t context_bytes);
    // Makes the graph (kMimiGraphNodes, no gradients) from the outputs and allocates it on the backend's
    // default buffer type. On failure releases allocator and context and returns false.
    bool allocate_graph(ggml_backend_t backend, const std::vector<ggml_tensor*>& outputs);
    // Frees allocator and context.
    void release();

    // Declared so that the allocator goes first and the context last.
    ggml_context_ptr context;
    ggml_gallocr_ptr allocator;
    ggml_cgraph* graph = nullptr;
    modules::LogicalTensor input;
    modules::LogicalTensor output;
};

// The failure texts of one runtime kind.
struct MimiGraphMessages {
    const char* context_failed;     // the ggml context could not be made
    const char* allocation_failed;  // context too small, or the allocator could not place the graph
};

// Adds the graph's tensors to the context and returns the output nodes; called twice (a metadata-only
// measurement, then the real build), so it must not keep anything from the first call.
using MimiGraphBuilder = std::function<std::vector<ggml_tensor*>(const modules::ModuleBuildContext&)>;

// Builds and allocates a graph in `holder`: measures the metadata the graph needs first, so that a
// context too small fails with allocation_failed instead of ggml aborting, then builds it in a context of
// `context_bytes` and allocates it on the backend. On failure nothing stays allocated.
void build_mimi_graph(MimiGraphHolder& holder, ggml_backend_t backend, runtime::BackendKind kind,
                      uint64_t context_bytes, const char* label, const MimiGraphMessages& messages,
                      const MimiGraphBuilder& build);

// Computes `graph` on the session's backend with the worker count the engine allows at this moment.
// Throws "<label> compute failed: <ggml status text>" when the status is not success.
void compute_mimi_graph(const runtime::SessionBackend& backend, ggml_cgraph* graph, const std::string& label);

}  // namespace engine::models::mimi
