// Between the two forms of input audio: a source that reads from a buffer already in memory (so code
// written for sources serves both), and ranges of a source copied out as buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/audio_source.h"
#include "engine/runtime/task_records.h"

namespace engine::runtime {

// A source over `buffer`, which must outlive it and stay unchanged. Throws std::runtime_error "audio
// source requires a positive sample rate and channel count" or "audio source requires whole frames"
// when the buffer cannot be read by frames.
class BufferedAudioSource final : public AudioSource {
public:
    explicit BufferedAudioSource(const AudioBuffer& buffer);

    int32_t sample_rate() const override { return buffer_->sample_rate; }
    int32_t channels() const override { return buffer_->channels; }
    int64_t frame_count() const override { return buffer_->frame_count(); }
    void read_frames(int64_t start, int64_t end, std::vector<float>& samples) const override;

private:
    const AudioBuffer* buffer_;
};

// Throws "audio source range is outside the audio" unless 0 <= start <= end <= frames.
void check_source_range(int64_t start, int64_t end, int64_t frames);

// Frames [start, end) of `source` as a buffer of the source's rate and channels.
AudioBuffer read_audio_range(const AudioSource& source, int64_t start, int64_t end);

}  // namespace engine::runtime
