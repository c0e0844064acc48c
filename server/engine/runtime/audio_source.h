// Input audio that is read by position instead of being held whole: a recording on disk or in a request
// body is opened once (its header read) and its frames are decoded only when a range of them is asked
// for, so what a run holds follows the pieces it works on, not the length of the recording.
// Positions and counts are frames (one sample of every channel), signed 64-bit.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::runtime {

class AudioSource {
public:
    virtual ~AudioSource() = default;

    virtual int32_t sample_rate() const = 0;  // Hz, at least 1
    virtual int32_t channels() const = 0;     // at least 1
    virtual int64_t frame_count() const = 0;

    // Replaces `samples` with the interleaved float samples of frames [start, end), nominally in [-1, 1].
    // Throws std::runtime_error "audio source range is outside the audio" unless 0 <= start <= end <=
    // frame_count(), and the source's own message when its bytes cannot be read. Sources may be read from
    // any thread; one read never sees another's position.
    virtual void read_frames(int64_t start, int64_t end, std::vector<float>& samples) const = 0;
};

}  // namespace engine::runtime
