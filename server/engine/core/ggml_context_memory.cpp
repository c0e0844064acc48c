#include "engine/core/ggml_context_memory.h"

#include <ggml.h>

#include <stdexcept>

namespace engine::core {
namespace {

// ggml's own pools are aligned to at least this; a cache line is enough for every build of it.
constexpr uint64_t kPoolAlignment = 64;

}  // namespace

OwnedGgmlContext::OwnedGgmlContext(uint64_t pool_bytes, bool no_alloc, const std::string& label) {
    const uint64_t padded = (pool_bytes + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment;
    if (pool_bytes == 0 || padded < pool_bytes) {
        throw std::runtime_error("cannot allocate " + std::to_string(pool_bytes) + " bytes for the " + label +
                                 " context");
    }
    pool_.reset(std::aligned_alloc(kPoolAlignment, padded));
    if (!pool_) {
        throw std::runtime_error("cannot allocate " + std::to_string(pool_bytes) + " bytes for the " + label +
                                 " context");
    }
    context_.reset(ggml_init({static_cast<size_t>(padded), pool_.get(), no_alloc}));
    if (!context_) {
        throw std::runtime_error("failed to initialize the " + label + " context");
    }
}

void OwnedGgmlContext::reset() {
    context_.reset();
    pool_.reset();
}

}  // namespace engine::core
