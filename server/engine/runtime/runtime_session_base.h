// The common base of every model-family session: it keeps the options the session was created
// with, owns the session's compute backend, and guards work operations against running before
// prepare. A session is used by one thread at a time and is never copied.
#pragma once

#include <string_view>

#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_records.h"

namespace engine::runtime {

class RuntimeSessionBase {
public:
    // Copies the options and creates the backend they ask for; backend errors propagate unchanged.
    explicit RuntimeSessionBase(const SessionOptions& options);
    RuntimeSessionBase(const RuntimeSessionBase&) = delete;
    RuntimeSessionBase& operator=(const RuntimeSessionBase&) = delete;
    virtual ~RuntimeSessionBase();

    const SessionOptions& options() const { return options_; }
    const SessionBackend& backend() const { return backend_; }

    // Last step of a family's prepare; the flag is never cleared again.
    void mark_prepared() { prepared_ = true; }
    // First step of every work operation; `operation` reads like "Silero VAD run()".
    void require_prepared(std::string_view operation) const;

private:
    SessionOptions options_;
    SessionBackend backend_;
    bool prepared_ = false;
};

}  // namespace engine::runtime
