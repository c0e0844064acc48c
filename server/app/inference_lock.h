// The per-model busy guard: a timed mutex per model record and the time its holder took it. A request
// waits for a busy model at most a bound; when the holder has already run longer than the bound the
// request is refused at once, because a running inference cannot be cancelled and a wedged model must
// not pile up waiting connections. Refusals are ServerBusyError, which the router answers with 503.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quorvel::server {

class ServerBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Milliseconds of the monotonic clock, rounded toward zero.
int64_t monotonic_ms();

// Holds a model's inference mutex. Movable, not copyable. Releasing clears the start time before
// unlocking, so the next holder never sees the previous holder's time.
class InferenceLease {
public:
    InferenceLease() = default;
    InferenceLease(std::timed_mutex& mutex, std::atomic<int64_t>& started_ms);
    InferenceLease(InferenceLease&& other) noexcept;
    InferenceLease& operator=(InferenceLease&& other) noexcept;
    InferenceLease(const InferenceLease&) = delete;
    InferenceLease& operator=(const InferenceLease&) = delete;
    ~InferenceLease();

    void release();
    bool owns_lock() const { return mutex_ != nullptr; }

private:
    std::timed_mutex* mutex_ = nullptr;
    std::atomic<int64_t>* started_ms_ = nullptr;
};

// Takes `mutex`, waiting at most `bound_ms` (0 or less: without bound). Throws ServerBusyError
// "model '<id>' is busy: ..." when the holder has run longer than the bound or the wait runs out.
InferenceLease acquire_inference_lock(std::timed_mutex& mutex, std::atomic<int64_t>& started_ms, int32_t bound_ms,
                                      std::string_view model_id);

// The bound a request waits under: the configured bound, shortened (never lengthened) by a request
// value above 0; a request value of 0 leaves the configured bound in force.
int32_t effective_busy_bound(int32_t configured_ms, std::optional<int32_t> request_ms);

}  // namespace quorvel::server
