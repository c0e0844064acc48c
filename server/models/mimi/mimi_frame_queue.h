// Frames that wait between two layers of a streamed decode whose chunk sizes differ (the upsampler's S
// frames a latent, the transformer's blocks, the tail's chunks): appended at the back as one layer gives
// them, taken from the front as the next one wants them, in the channel-major layout [channels, frames]
// of the layer runtimes. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::models::mimi {

class MimiFrameQueue {
public:
    explicit MimiFrameQueue(int64_t channels);

    int64_t channels() const { return channels_; }
    // Frames appended and not taken yet.
    int64_t frames() const;

    // Appends the first `count` frames of `chunk` ([channels, chunk_frames], channel-major; count <=
    // chunk_frames).
    void append(const std::vector<float>& chunk, int64_t chunk_frames, int64_t count);
    // Takes the oldest min(count, frames()) frames as [channels, padded_frames] channel-major, zero frames
    // after them (padded_frames >= count).
    std::vector<float> take(int64_t count, int64_t padded_frames);

private:
    int64_t channels_;
    std::vector<float> frame_major_;  // frames x channels, the oldest frame first
    int64_t first_ = 0;               // frames already taken from the front
};

}  // namespace engine::models::mimi
