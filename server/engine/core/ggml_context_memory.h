// A ggml context whose memory pool this program allocates itself.
//
// ggml_init asserts, ending the whole process, when it cannot allocate a context's pool; the pool
// size often comes from a session option. Allocating the pool here turns that failure into an
// exception naming the context. The pool lives exactly as long as the context over it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <ggml-cpp.h>

namespace engine::core {

class OwnedGgmlContext {
public:
    OwnedGgmlContext() = default;
    // Throws "cannot allocate <n> bytes for the <label> context" when the pool cannot be had.
    OwnedGgmlContext(uint64_t pool_bytes, bool no_alloc, const std::string& label);
    OwnedGgmlContext(OwnedGgmlContext&&) noexcept = default;
    // The old context goes before its pool.
    OwnedGgmlContext& operator=(OwnedGgmlContext&& other) noexcept {
        reset();
        pool_ = std::move(other.pool_);
        context_ = std::move(other.context_);
        return *this;
    }

    ggml_context* get() const { return context_.get(); }
    explicit operator bool() const { return static_cast<bool>(context_); }
    void reset();

private:
    struct FreePool {
        void operator()(void* pool) const { std::free(pool); }
    };
    std::unique_ptr<void, FreePool> pool_;  // declared first: freed after the context over it
    ggml_context_ptr context_;
};

}  // namespace engine::core
