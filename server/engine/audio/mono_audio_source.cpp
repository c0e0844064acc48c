// Downmixing and interpolation go through the same functions as the whole-buffer conversion, so a
// piece read here cannot differ from that piece of the whole.
#include "engine/audio/mono_audio_source.h"

#include <algorithm>
#include <stdexcept>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/mono_audio.h"
#include "engine/runtime/buffered_audio_source.h"

namespace engine::audio {
namespace {

// Frames [start, end) of `source` downmixed into `mono`, read a block at a time so that the interleaved
// samples held at once stay under kMaxSourceReadSamples however many channels a frame has.
void read_mono_frames(const runtime::AudioSource& source, int64_t start, int64_t end, std::vector<float>& mono) {
    const int32_t channels = source.channels();
    if (channels == 1) {
        source.read_frames(start, end, mono);
        return;
    }
    const int64_t block_frames = std::max<int64_t>(1, kMaxSourceReadSamples / channels);
    mono.clear();
    mono.reserve(static_cast<size_t>(end - start));
    std::vector<float> block;
    for (int64_t first = start; first < end; first += block_frames) {
        source.read_frames(first, std::min(end, first + block_frames), block);
        const std::vector<float> downmixed = downmix_to_mono(block, channels);
        mono.insert(mono.end(), downmixed.begin(), downmixed.end());
    }
}

}  // namespace

MonoAudioSource::MonoAudioSource(const runtime::AudioSource& source, int32_t target_rate_hz)
    : source_(source), target_rate_hz_(target_rate_hz) {
    if (target_rate_hz < 1 || source.sample_rate() < 1) {
        throw std::runtime_error("audio sample rates must be positive");
    }
    frames_ = source.sample_rate() == target_rate_hz
                  ? source.frame_count()
                  : resampled_length(source.frame_count(), source.sample_rate(), target_rate_hz);
}

void MonoAudioSource::read_frames(int64_t start, int64_t end, std::vector<float>& samples) const {
    runtime::check_source_range(start, end, frames_);
    const int32_t from_rate = source_.sample_rate();
    if (from_rate == target_rate_hz_ || start == end) {
        read_mono_frames(source_, start, end, samples);
        return;
    }
    const int64_t total = source_.frame_count();
    const int64_t input_start = resampled_input_start(total, from_rate, target_rate_hz_, start);
    const int64_t input_end = resampled_input_end(total, from_rate, target_rate_hz_, start, end - start);
    std::vector<float> input;
    read_mono_frames(source_, input_start, input_end, input);
    samples.resize(static_cast<size_t>(end - start));
    resample_linear_mono_range(input.data(), input_start, total, from_rate, target_rate_hz_, start, end - start,
                               samples.data());
}

}  // namespace engine::audio
