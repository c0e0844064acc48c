// The busy guard's waiting and refusal rules.
#include "app/inference_lock.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace quorvel::server {

// A model's mutex is paired with an atomic start time: acquiring locks the mutex, stamps the time
// and returns a lease that undoes both. Waiters read the stamp without holding the mutex, which
// lets them refuse at once. A stamp of 0 means that no inference is being timed.
int64_t monotonic_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
}

// Does not lock: the mutex must already be held by the calling thread.
InferenceLease::InferenceLease(std::timed_mutex& mutex, std::atomic<int64_t>& started_ms)
    : mutex_(&mutex), started_ms_(&started_ms) {}

// The source is emptied, so its destructor does not unlock a second time.
InferenceLease::InferenceLease(InferenceLease&& other) noexcept : mutex_(other.mutex_), started_ms_(other.started_ms_) {
    other.mutex_ = nullptr;
    other.started_ms_ = nullptr;
}

InferenceLease& InferenceLease::operator=(InferenceLease&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = other.mutex_;
        started_ms_ = other.started_ms_;
        other.mutex_ = nullptr;
        other.started_ms_ = nullptr;
    }
    return *this;
}

InferenceLease::~InferenceLease() {
    release();
}

// A second call does nothing, so releasing early and then destroying the lease is fine.
void InferenceLease::release() {
    if (mutex_ == nullptr) {
        return;
    }
    started_ms_->store(0);
    mutex_->unlock();
    mutex_ = nullptr;
    started_ms_ = nullptr;
}

InferenceLease acquire_inference_lock(std::timed_mutex& mutex, std::atomic<int64_t>& started_ms, int32_t bound_ms,
                                      std::string_view model_id) {
    if (bound_ms <= 0) {
        mutex.lock();
    } else {
        const int64_t started = started_ms.load();
        const int64_t elapsed = monotonic_ms() - started;
        // With a bound of 5000, a holder at 6000 ms is refused here; one at 4000 ms still gets a
        // full 5000 ms wait below.
        if (started != 0 && elapsed > bound_ms) {
            throw ServerBusyError("model '" + std::string(model_id) + "' is busy: current inference has run " +
                                  std::to_string(elapsed) + " ms (busy_timeout_ms=" + std::to_string(bound_ms) +
                                  "); the previous request has likely wedged and cannot be cancelled");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        if (!mutex.try_lock_until(deadline)) {
            throw ServerBusyError("model '" + std::string(model_id) + "' is busy: timed out after " +
                                  std::to_string(bound_ms) + " ms waiting for the inference lock");
        }
    }
    // Stamped only once the lock is held, so the time spent waiting is not counted as inference.
    started_ms.store(monotonic_ms());
    return InferenceLease(mutex, started_ms);
}

// Configured 30000 with a request of 5000 gives 5000, with 60000 gives 30000; configured 0 with
// 5000 gives 5000.
int32_t effective_busy_bound(int32_t configured_ms, std::optional<int32_t> request_ms) {
    if (!request_ms || *request_ms <= 0) {
        return configured_ms;
    }
    return configured_ms <= 0 ? *request_ms : std::min(configured_ms, *request_ms);
}

}  // namespace quorvel::server
