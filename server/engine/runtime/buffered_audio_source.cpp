// The buffer view copies only the frames asked for; nothing is held besides the pointer.
#include "engine/runtime/buffered_audio_source.h"

#include <stdexcept>

namespace engine::runtime {

// The channel count is checked before it is used as a divisor. Seven samples in two channels leave
// a remainder of 1 and are refused as a broken frame.
BufferedAudioSource::BufferedAudioSource(const AudioBuffer& buffer) : buffer_(&buffer) {
    if (buffer.sample_rate < 1 || buffer.channels < 1) {
        throw std::runtime_error("audio source requires a positive sample rate and channel count");
    }
    if (buffer.samples.size() % static_cast<size_t>(buffer.channels) != 0) {
        throw std::runtime_error("audio source requires whole frames");
    }
}

// The range is checked before any iterator is formed. Frames become samples by multiplying with
// the channels: stereo frames [2, 5) copy samples 4 to 9.
void BufferedAudioSource::read_frames(int64_t start, int64_t end, std::vector<float>& samples) const {
    check_source_range(start, end, frame_count());
    const int64_t channels = buffer_->channels;
    samples.assign(buffer_->samples.begin() + start * channels, buffer_->samples.begin() + end * channels);
}

// Together the comparisons also bound start by frames, and an empty range is accepted even at the
// very end.
void check_source_range(int64_t start, int64_t end, int64_t frames) {
    if (start < 0 || start > end || end > frames) {
        throw std::runtime_error("audio source range is outside the audio");
    }
}

// The range is left to the source's own read_frames() to check.
AudioBuffer read_audio_range(const AudioSource& source, int64_t start, int64_t end) {
    AudioBuffer buffer;
    buffer.sample_rate = source.sample_rate();
    buffer.channels = source.channels();
    source.read_frames(start, end, buffer.samples);
    return buffer;
}

}  // namespace engine::runtime
