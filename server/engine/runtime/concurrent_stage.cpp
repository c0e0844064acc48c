// A stage thread: the work under the share's stage, its failure kept for the owner.
#include "engine/runtime/concurrent_stage.h"

#include <cassert>
#include <utility>

namespace engine::runtime {

ConcurrentStage::ConcurrentStage(WorkerShare* share, std::function<void()> work)
    : thread_([this, share, work = std::move(work)] {
          const WorkerStage stage(share);
          try {
              work();
          } catch (...) {
              failure_ = std::current_exception();
          }
      }) {}

ConcurrentStage::~ConcurrentStage() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConcurrentStage::wait() {
    assert(thread_.joinable());
    thread_.join();
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

}  // namespace engine::runtime
