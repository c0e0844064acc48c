// Backend tensors for tests that write and read tensors without computing a graph: a no-alloc ggml
// context on the CPU backend whose tensors are placed together in one backend buffer. Header-only;
// for the engine's and the model families' tests.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace engine::testing {

// Owns the CPU backend, the context and the buffer. Tensors are made in context(), then allocate()
// places all of them at once. Not thread-safe; one per test.
class CpuBackendTensors {
public:
    // `metadata_bytes` sizes the no-alloc context: tensor headers only, never tensor data.
    explicit CpuBackendTensors(size_t metadata_bytes = 1024 * 1024)
        : backend_(ggml_backend_cpu_init()), context_(ggml_init({metadata_bytes, nullptr, true})) {
        if (!backend_ || !context_) {
            throw std::runtime_error("CPU test backend could not be made");
        }
    }

    ggml_context* context() const { return context_.get(); }
    ggml_backend_t backend() const { return backend_.get(); }

    // Places every tensor of context() in one CPU buffer; call once, after the last tensor is made.
    ggml_backend_buffer_t allocate() {
        buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.get()));
        if (!buffer_) {
            throw std::runtime_error("CPU test buffer allocation failed");
        }
        return buffer_.get();
    }

private:
    // Declared in this order so that the buffer goes first and the backend last.
    ggml_backend_ptr backend_;
    ggml_context_ptr context_;
    ggml_backend_buffer_ptr buffer_;
};

// The ggml_nbytes(tensor) bytes a placed backend tensor holds, read back from its buffer.
inline std::vector<uint8_t> backend_tensor_bytes(const ggml_tensor* tensor) {
    std::vector<uint8_t> bytes(ggml_nbytes(tensor));
    ggml_backend_tensor_get(tensor, bytes.data(), 0, bytes.size());
    return bytes;
}

}  // namespace engine::testing
