// The async runtime of page commands, hotkey and tray toggles: a pool of threads on which command tasks and
// their blocking work run, so that the event loop's thread never waits for files or the network.
//
// No task ever waits for another to finish: when every thread is busy (a transcription, a retry, an engine
// restart, each blocking for up to minutes), `spawn` starts one more thread, up to `max_threads`; threads
// beyond the `warm_threads` that are kept end after `idle_timeout` without work. So a toggle or a quick
// command never queues behind blocking work, and callers need not tell the two apart.
//
// Thread safety: `spawn` may be called from any thread. Destruction runs the tasks already spawned and waits
// for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvane {

class TaskPool {
public:
    static constexpr std::size_t default_max_threads = 64;
    static constexpr std::chrono::seconds default_idle_timeout{30};

    explicit TaskPool(std::size_t warm_threads, std::size_t max_threads = default_max_threads,
                      std::chrono::milliseconds idle_timeout = default_idle_timeout);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs `work` on the pool; `work` receives its task number (from 1, process-wide order of spawning).
    void spawn(std::function<void(std::uint64_t task_number)> work);

    // The threads alive now (busy or idle), for tests and diagnostics.
    std::size_t thread_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::atomic<std::uint64_t> next_number_{1};
};

}  // namespace halvane
