// Workers share the pool's state through a shared_ptr, so that a worker that is still unwinding after the
// pool's destructor has seen it leave never touches freed memory. Task numbers are taken when a task is
// spawned, so that fault descriptions name tasks in request order.
#include "util/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvane {

struct TaskPool::State {
    std::size_t warm = 0;
    std::size_t limit = 0;
    std::chrono::milliseconds idle_timeout{0};
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable all_ended;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void worker_loop(const std::shared_ptr<TaskPool::State>& state) {
    std::unique_lock guard(state->lock);
    while (true) {
        if (!state->queue.empty()) {
            std::function<void()> job = std::move(state->queue.front());
            state->queue.pop_front();
            guard.unlock();
            job();
            job = nullptr;  // the task's captures are released outside the lock
            guard.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        bool woken = state->work_ready.wait_for(guard, state->idle_timeout,
                                                [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
        if (!woken && state->threads > state->warm) break;
    }
    if (--state->threads == 0) state->all_ended.notify_all();
}

}  // namespace

TaskPool::TaskPool(std::size_t warm_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
    state_->warm = warm_threads;
    state_->limit = std::max<std::size_t>(max_threads, 1);
    state_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    state_->work_ready.notify_all();
    state_->all_ended.wait(guard, [&] { return state_->threads == 0; });
}

void TaskPool::spawn(std::function<void(std::uint64_t)> work) {
    std::uint64_t number = next_number_.fetch_add(1);
    std::unique_lock guard(state_->lock);
    state_->queue.emplace_back([work = std::move(work), number] { work(number); });
    // Each idle thread takes one queued task; a task that no idle thread will take gets a new thread.
    if (state_->queue.size() > state_->idle && state_->threads < state_->limit) {
        ++state_->threads;
        try {
            std::thread([state = state_] {
                pthread_setname_np(pthread_self(), "hv-task");
                worker_loop(state);
            }).detach();
        } catch (const std::system_error&) {
            // Out of threads: a running thread takes the task once it is free, unless there is none.
            if (--state_->threads == 0) {
                state_->queue.pop_back();
                throw;
            }
        }
    }
    state_->work_ready.notify_one();
}

std::size_t TaskPool::thread_count() const {
    std::unique_lock guard(state_->lock);
    return state_->threads;
}

}  // namespace halvane
