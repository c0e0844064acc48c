/*
 * A scope object points a thread-local variable at its own stored function and restores the
 * previous pointer when destroyed, so nested scopes must end in reverse order on the thread that
 * opened them.
 */
#include "engine/runtime/run_abandonment.h"

#include <utility>

namespace engine::runtime {
namespace {

thread_local const std::function<bool()>* current_check = nullptr;

}  // namespace

ScopedRunAbandonCheck::ScopedRunAbandonCheck(std::function<bool()> client_gone)
    : check_(std::move(client_gone)), previous_(current_check) {
    current_check = check_ ? &check_ : nullptr;
}

ScopedRunAbandonCheck::~ScopedRunAbandonCheck() {
    current_check = previous_;
}

void throw_if_run_abandoned() {
    if (current_check != nullptr && (*current_check)()) {
        throw RunAbandoned();
    }
}

}  // namespace engine::runtime
