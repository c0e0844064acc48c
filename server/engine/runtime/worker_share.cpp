// The session's worker share: a counter under a mutex, and a condition variable for the rare wait.
#include "engine/runtime/worker_share.h"

#include <algorithm>
#include <cassert>

namespace engine::runtime {

WorkerShare::WorkerShare(int32_t workers) : workers_(std::max(1, workers)) {}

int32_t WorkerShare::available_locked() const {
    // The caller is one of the joined stages; the others that hold nothing now each keep one worker. With
    // more stages than workers that would leave none: then a take waits only while something is held, so
    // the stages take turns instead of waiting for each other for ever.
    const int32_t idle_others = std::max(0, stages_ - 1 - holders_);
    int32_t available = workers_ - held_ - idle_others;
    if (stages_ > 1) {
        // Side by side, no stage takes more than an even part (rounded up): the one that asks first would
        // otherwise keep the others to a worker each for as long as it computes graph after graph.
        available = std::min(available, (workers_ + stages_ - 1) / stages_);
    }
    return held_ == 0 ? std::max(1, available) : available;
}

int32_t WorkerShare::take(int32_t wanted) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return available_locked() >= 1; });
    const int32_t taken = std::clamp(wanted, 1, available_locked());
    held_ += taken;
    ++holders_;
    return taken;
}

void WorkerShare::give_back(int32_t taken) {
    {
        const std::lock_guard lock(mutex_);
        assert(holders_ > 0 && held_ >= taken);
        held_ -= taken;
        --holders_;
    }
    freed_.notify_all();
}

void WorkerShare::join() {
    const std::lock_guard lock(mutex_);
    ++stages_;
}

void WorkerShare::leave() {
    {
        const std::lock_guard lock(mutex_);
        assert(stages_ > 0);
        --stages_;
    }
    // A stage gone needs no worker kept for it any more.
    freed_.notify_all();
}

}  // namespace engine::runtime
