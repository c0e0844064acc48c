// The session base: options copy, backend ownership and the prepare guard.
#include "engine/runtime/runtime_session_base.h"

#include <stdexcept>
#include <string>

namespace engine::runtime {

RuntimeSessionBase::RuntimeSessionBase(const SessionOptions& options) : options_(options), backend_(options_) {}

// Members go in reverse order: the backend is freed before the options copy.
RuntimeSessionBase::~RuntimeSessionBase() = default;

void RuntimeSessionBase::require_prepared(std::string_view operation) const {
    if (!prepared_) {
        throw std::runtime_error("session prepare() must be called before " + std::string(operation));
    }
}

}  // namespace engine::runtime
