// The package work one server has running, across all of its installers (a new models folder gets a new
// installer while the old one's workers may still run): the worker threads, and the script children
// that they or request threads wait for. A server stop ends all of it within its time bound, so that no
// script outlives the server and every installer folder goes with its last holder.
//
// Thread safe: one mutex guards everything. Children are signalled only under that mutex and only until
// their runner reports them ended, which it does before reaping them, so a signal never reaches a
// process that has taken over a reaped child's id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace quorvel::server {

// What a server stop does to a running script. An install is told through its cancel marker and
// waited for, so that it leaves whole staging files to resume from; clean-up and removal are short and waited for;
// a size check holds nothing worth finishing and is ended at once.
enum class ServerStopAction { wait, terminate };

// How long a script ended at the stop bound gets after SIGTERM before SIGKILL; taken from the end of
// the bound, so that the whole stop keeps to it.
inline constexpr int kScriptTerminateGraceMs = 1000;

class PackageWork {
public:
    using Clock = std::chrono::steady_clock;

    // A worker thread counts itself in before it is started and out as its very last step, after it
    // has dropped its installer state.
    void worker_started();
    void worker_ended();

    // For run_script: calls `spawn` under the mutex and lists the child it returns (0: none started),
    // so that a stop never misses a child started meanwhile. Returns false without calling `spawn`
    // once a stop has begun.
    bool start_child(ServerStopAction on_stop, const std::function<pid_t()>& spawn);
    // The child has ended and is about to be reaped: it is never signalled from now on.
    void child_exited(pid_t child);

    // The start of a server stop: no script starts from now on, and the children to terminate get
    // SIGTERM. The caller writes the cancel markers of the installs first.
    void begin_stop();
    // The rest of it: waits until no worker and no child runs, at most until kScriptTerminateGraceMs
    // before `deadline`; then SIGTERM to every child left, SIGKILL to those still there after the
    // grace, and a last wait of at most the grace for their workers to record the outcome.
    void finish_stop(Clock::time_point deadline);

private:
    bool idle() const { return workers_ == 0 && children_.empty(); }
    // Call with the mutex held.
    void signal_children(int signal_number);

    std::mutex mutex_;
    std::condition_variable changed_;
    int workers_ = 0;
    std::map<pid_t, ServerStopAction> children_;
    bool stopping_ = false;
};

}  // namespace quorvel::server
