// What the thread that generates a synthesis' latents hands the thread that decodes them, in order: each
// text chunk's latents and then the mark of the chunk's end. Thread-safe; one producer and one consumer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace engine::models::pocket_tts {

// One latent of a chunk, or (chunk_end) the mark that the chunk has no more.
struct QueuedLatent {
    std::vector<float> latent;
    bool chunk_end = false;
};

class LatentQueue {
public:
    // Both dropped once the queue is closed.
    void push(const std::vector<float>& latent);
    void end_chunk();
    // The next item, waiting (asleep) for one unless `wait` is false; nothing once the queue is closed and
    // empty, or without waiting when none is there.
    std::optional<QueuedLatent> pop(bool wait);
    // Nothing more comes; with `discard`, the items not taken yet are dropped.
    void close(bool discard);
    bool closed();

private:
    void add(QueuedLatent item);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedLatent> items_;
    bool closed_ = false;
};

}  // namespace engine::models::pocket_tts
