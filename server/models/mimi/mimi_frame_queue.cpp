// The frame queue: frame-major storage, so that appending and taking move whole frames.
#include "models/mimi/mimi_frame_queue.h"

#include <algorithm>
#include <cassert>

namespace engine::models::mimi {

MimiFrameQueue::MimiFrameQueue(int64_t channels) : channels_(channels) {}

int64_t MimiFrameQueue::frames() const {
    return static_cast<int64_t>(frame_major_.size()) / channels_ - first_;
}

void MimiFrameQueue::append(const std::vector<float>& chunk, int64_t chunk_frames, int64_t count) {
    assert(count <= chunk_frames && static_cast<int64_t>(chunk.size()) == channels_ * chunk_frames);
    // Taken frames are dropped once they are most of the storage, so that it stays within a few chunks.
    if (first_ > 0 && 2 * first_ >= static_cast<int64_t>(frame_major_.size()) / channels_) {
        frame_major_.erase(frame_major_.begin(), frame_major_.begin() + first_ * channels_);
        first_ = 0;
    }
    const size_t start = frame_major_.size();
    frame_major_.resize(start + static_cast<size_t>(count * channels_));
    float* out = frame_major_.data() + start;
    for (int64_t c = 0; c < channels_; ++c) {
        const float* row = chunk.data() + c * chunk_frames;
        for (int64_t t = 0; t < count; ++t) {
            out[t * channels_ + c] = row[t];
        }
    }
}

std::vector<float> MimiFrameQueue::take(int64_t count, int64_t padded_frames) {
    const int64_t taken = std::min(count, frames());
    assert(padded_frames >= taken);
    std::vector<float> chunk(static_cast<size_t>(channels_ * padded_frames), 0.0f);
    const float* in = frame_major_.data() + first_ * channels_;
    for (int64_t t = 0; t < taken; ++t) {
        for (int64_t c = 0; c < channels_; ++c) {
            chunk[static_cast<size_t>(c * padded_frames + t)] = in[t * channels_ + c];
        }
    }
    first_ += taken;
    return chunk;
}

}  // namespace engine::models::mimi
