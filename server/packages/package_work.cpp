// The server's package work: a count of worker threads and the list of running script children, with
// the two steps of a server stop.
#include "packages/package_work.h"

#include <signal.h>

namespace quorvel::server {

void PackageWork::worker_started() {
    std::lock_guard lock(mutex_);
    ++workers_;
}

void PackageWork::worker_ended() {
    std::lock_guard lock(mutex_);
    --workers_;
    changed_.notify_all();
}

// True means only that no stop had begun: a failed spawn yields 0, is not listed, and the caller
// checks its own error.
bool PackageWork::start_child(ServerStopAction on_stop, const std::function<pid_t()>& spawn) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    if (const pid_t child = spawn(); child > 0) {
        children_[child] = on_stop;
    }
    return true;
}

void PackageWork::child_exited(pid_t child) {
    std::lock_guard lock(mutex_);
    children_.erase(child);
    changed_.notify_all();
}

void PackageWork::begin_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [child, on_stop] : children_) {
        if (on_stop == ServerStopAction::terminate) {
            ::kill(child, SIGTERM);
        }
    }
}

void PackageWork::finish_stop(Clock::time_point deadline) {
    const auto grace = std::chrono::milliseconds(kScriptTerminateGraceMs);
    const auto is_idle = [this] { return idle(); };
    std::unique_lock lock(mutex_);
    // Set here too, since the waits below release the mutex and a script could otherwise start
    // without an earlier begin_stop.
    stopping_ = true;
    // With 10 s left this waits up to 9 s; with under 1 s left it goes straight on to SIGTERM
    // unless already idle.
    if (changed_.wait_until(lock, deadline - grace, is_idle)) {
        return;
    }
    signal_children(SIGTERM);
    if (changed_.wait_until(lock, Clock::now() + grace, is_idle)) {
        return;
    }
    signal_children(SIGKILL);
    changed_.wait_until(lock, Clock::now() + grace, is_idle);
}

void PackageWork::signal_children(int signal_number) {
    // Signalled children stay listed until child_exited erases them, so idle() turns true only
    // after their runners have seen them end.
    for (const auto& entry : children_) {
        ::kill(entry.first, signal_number);
    }
}

}  // namespace quorvel::server
