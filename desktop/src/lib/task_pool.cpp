// Task numbers are taken when a task is spawned, so that fault descriptions name tasks in request order.
#include "lib/task_pool.h"

#include <asio/post.hpp>

namespace halvane {

TaskPool::TaskPool(std::size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() {
    pool_.join();
}

void TaskPool::spawn(std::function<void(std::uint64_t)> work) {
    std::uint64_t number = next_number_.fetch_add(1);
    asio::post(pool_, [work = std::move(work), number] { work(number); });
}

}  // namespace halvane
