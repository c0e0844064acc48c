// The ggml resources of one Mimi graph, released in a fixed order, and the one computation path every
// Mimi graph takes.
//
// A holder owns the no-alloc context that describes the graph, the CPU-only buffer holding the
// context's own tensors, and the graph allocator; destruction releases the allocator, then the buffer,
// then the context (and with it the graph). Not copyable; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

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
    // On a CPU backend, places every non-view tensor of the context in one buffer of its own; true
    // elsewhere (the graph allocator places them). False when the buffer cannot be made.
    bool place_context_tensors(ggml_backend_t backend);
    // Makes the graph (kMimiGraphNodes, no gradients) from `output` and allocates it on the backend's
    // default buffer type. On failure releases allocator, buffer and context and returns false.
    bool allocate_graph(ggml_backend_t backend, ggml_tensor* output);
    // Frees allocator, buffer and context.
    void release();

    // Declared so that the allocator goes first and the context last.
    ggml_context_ptr context;
    ggml_backend_buffer_ptr buffer;
    ggml_gallocr_ptr allocator;
    ggml_cgraph* graph = nullptr;
    modules::LogicalTensor input;
    modules::LogicalTensor output;
};

// Computes `graph` on the session's backend with the worker count the engine allows at this moment.
// Throws "<label> compute failed: <ggml status text>" when the status is not success.
void compute_mimi_graph(const runtime::SessionBackend& backend, ggml_cgraph* graph, const std::string& label);

}  // namespace engine::models::mimi
