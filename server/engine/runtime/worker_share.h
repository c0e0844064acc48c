// One session's worker count, shared by the computations that its backends run at the same time.
//
// A session may compute on two backends at once (speech generates one text chunk on its own backend while
// a second backend decodes the previous chunk). Both together must stay within the session's thread
// count: workers beyond the CPUs the session was given stall each other at every node's barrier. Every
// computation on a session backend therefore takes its workers from the session's share and gives them
// back when it ends.
//
// Stages are the threads that compute concurrently. While several stages are joined, a computation
// leaves one worker for each other joined stage that holds none at that moment, so that a stage busy with
// host work between its graphs still finds a worker for its next one, and takes no more than an even part
// of the count (rounded up), so that a stage computing graph after graph does not keep the others to one
// worker each; a stage alone gets the whole count.
// A computation that finds no worker free waits (asleep, never spinning) until one is given back. Thread
// safe: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace engine::runtime {

class WorkerShare {
public:
    // `workers` below 1 counts as 1.
    explicit WorkerShare(int32_t workers);
    WorkerShare(const WorkerShare&) = delete;
    WorkerShare& operator=(const WorkerShare&) = delete;

    int32_t workers() const { return workers_; }

    // Between 1 and max(1, wanted) workers for one computation of a joined stage (or of a caller alone),
    // within the stage's even part while others are joined, waiting until at least one is free. Each take
    // is matched by one give_back of what it returned.
    int32_t take(int32_t wanted);
    void give_back(int32_t taken);

    void join();
    void leave();

private:
    // Workers a take may have now; 0 means it must wait.
    int32_t available_locked() const;

    const int32_t workers_;
    std::mutex mutex_;
    std::condition_variable freed_;
    int32_t held_ = 0;     // workers taken and not given back
    int32_t holders_ = 0;  // computations holding them
    int32_t stages_ = 0;   // joined stages
};

// A stage joined for its lifetime; nothing without a share.
class WorkerStage {
public:
    explicit WorkerStage(WorkerShare* share) : share_(share) {
        if (share_ != nullptr) {
            share_->join();
        }
    }
    ~WorkerStage() {
        if (share_ != nullptr) {
            share_->leave();
        }
    }
    WorkerStage(const WorkerStage&) = delete;
    WorkerStage& operator=(const WorkerStage&) = delete;

private:
    WorkerShare* share_;
};

// Workers taken for one computation and given back at its end; without a share, `wanted` itself.
class WorkerGrant {
public:
    WorkerGrant(WorkerShare* share, int32_t wanted)
        : share_(share), workers_(share != nullptr ? share->take(wanted) : wanted) {}
    ~WorkerGrant() {
        if (share_ != nullptr) {
            share_->give_back(workers_);
        }
    }
    WorkerGrant(const WorkerGrant&) = delete;
    WorkerGrant& operator=(const WorkerGrant&) = delete;

    int32_t workers() const { return workers_; }

private:
    WorkerShare* share_;
    int32_t workers_;
};

}  // namespace engine::runtime
