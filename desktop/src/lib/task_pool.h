// The async runtime of page commands: a fixed pool of threads (standalone Asio) on which command tasks and
// their blocking work run, so that the event loop's thread never waits for files or the network.
// Thread safety: `spawn` may be called from any thread. Destruction waits for the running tasks.
#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <functional>

namespace halvane {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs `work` on the pool; `work` receives its task number (from 1, process-wide order of spawning).
    void spawn(std::function<void(std::uint64_t task_number)> work);

private:
    asio::thread_pool pool_;
    std::atomic<std::uint64_t> next_number_{1};
};

}  // namespace halvane
