// One channel at one rate, read from a source of any layout a piece at a time: what mono_audio_at_rate
// makes of a whole buffer, for recordings that are not held whole. Each read takes from the underlying
// source only the frames its output interpolates.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/audio_source.h"

namespace engine::audio {

// The most interleaved samples one read of the underlying source asks for (4 MiB of floats): a frame of
// thousands of channels must not turn one piece into the whole recording held at once.
inline constexpr int64_t kMaxSourceReadSamples = int64_t{1} << 20;

class MonoAudioSource final : public runtime::AudioSource {
public:
    // `source` must outlive the view. Throws std::runtime_error "audio sample rates must be positive".
    MonoAudioSource(const runtime::AudioSource& source, int32_t target_rate_hz);

    int32_t sample_rate() const override { return target_rate_hz_; }
    int32_t channels() const override { return 1; }
    int64_t frame_count() const override { return frames_; }
    // Equal, sample for sample, to the same range of mono_audio_at_rate over the whole source. The
    // underlying source is read in blocks of at most kMaxSourceReadSamples samples (one frame at least).
    void read_frames(int64_t start, int64_t end, std::vector<float>& samples) const override;

private:
    const runtime::AudioSource& source_;
    int32_t target_rate_hz_;
    int64_t frames_;
};

}  // namespace engine::audio
