// One piece of a session's work run on a thread of its own while the session's thread goes on with the
// next piece (speech decodes a text chunk's latents while it generates the next chunk's). The thread is a
// joined stage of the session's worker share for as long as the work runs, so that the two together stay
// within the session's workers.
//
// The owner waits for the work, which passes on the work's failure; destroying a stage that was not
// waited for (the owner's own work failed, or its client has gone) still waits for the thread and drops
// the work's outcome, so no thread outlives the run and no failure is lost unnoticed by a caller who
// asks. Used by the one thread that created it.
#pragma once

#include <exception>
#include <functional>
#include <thread>

#include "engine/runtime/worker_share.h"

namespace engine::runtime {

class ConcurrentStage {
public:
    // Starts `work` on a new thread as a stage of `share` (none when null). Throws std::system_error when
    // no thread can be started, before `work` ran.
    ConcurrentStage(WorkerShare* share, std::function<void()> work);
    ~ConcurrentStage();
    ConcurrentStage(const ConcurrentStage&) = delete;
    ConcurrentStage& operator=(const ConcurrentStage&) = delete;

    // Waits until the work has ended; rethrows what it threw. Once only.
    void wait();

private:
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace engine::runtime
