// The latent queue: a deque under one mutex, the consumer woken for every item and for the close.
#include "models/pocket_tts/latent_queue.h"

#include <utility>

namespace engine::models::pocket_tts {

void LatentQueue::push(const std::vector<float>& latent) {
    add({latent, false});
}

void LatentQueue::end_chunk() {
    add({{}, true});
}

// An item that arrives after the close is dropped without an error, so the producer needs no check
// of its own. The notification follows the unlocking, letting the woken consumer take the mutex at
// once.
void LatentQueue::add(QueuedLatent item) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        items_.push_back(std::move(item));
    }
    changed_.notify_one();
}

std::optional<QueuedLatent> LatentQueue::pop(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
        changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
    }
    // After a wait, empty means closed. Items left by a close without discard are still handed out
    // first.
    if (items_.empty()) {
        return std::nullopt;
    }
    QueuedLatent item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void LatentQueue::close(bool discard) {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        if (discard) {
            items_.clear();
        }
    }
    // Wakes a consumer asleep in pop, which would otherwise wait forever for an item.
    changed_.notify_all();
}

bool LatentQueue::closed() {
    const std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace engine::models::pocket_tts
