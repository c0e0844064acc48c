// Option parsing, the fixed planner and slicing. The planner stops before a step would pass the end,
// so no position is ever computed beyond the audio.
#include "engine/audio/audio_chunking.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/runtime/option_accessors.h"

namespace engine::audio {
namespace {

[[noreturn]] void throw_requires_positive(const char* what) {
    throw std::runtime_error(std::string("Audio chunker requires positive ") + what);
}

}  // namespace

// Matching is exact and case-sensitive, so "Auto" throws instead of falling back to the default.
AudioChunkMode parse_audio_chunk_mode(const runtime::OptionMap& options) {
    const std::optional<std::string> text = runtime::option_string(options, {"audio_chunk_mode"});
    if (!text) return AudioChunkMode::auto_;
    if (*text == "auto") return AudioChunkMode::auto_;
    if (*text == "fixed") return AudioChunkMode::fixed;
    if (*text == "quiet_energy") return AudioChunkMode::quiet_energy;
    if (*text == "vad") return AudioChunkMode::vad;
    if (*text == "none") return AudioChunkMode::none;
    throw std::runtime_error("audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none");
}

// This function adds no range check of its own; callers must decide what a zero or negative
// duration means.
std::optional<float> read_audio_chunk_duration(const runtime::OptionMap& options) {
    return runtime::option_float(options, {"audio_chunk_duration_sec", "audio_chunk_seconds",
                                           "audio_chunk_duration_seconds", "audio_chunk_duration"});
}

// With 10 samples, chunks of 4 and a hop of 3, the spans are [0, 4), [3, 7), [6, 10) and [9, 10).
// The last one lies wholly inside its predecessor and is still planned, because every hop start
// within the audio gets a chunk.
std::vector<AudioChunkSpan> plan_fixed_audio_chunks(int64_t total_samples, const FixedAudioChunkOptions& options) {
    if (total_samples < 1) throw_requires_positive("input samples");
    if (options.chunk_samples < 1) throw_requires_positive("chunk samples");
    if (options.hop_samples < 1) throw_requires_positive("hop samples");
    // A hop longer than the chunk would leave frames between chunks that no span covers.
    if (options.hop_samples > options.chunk_samples) {
        throw std::runtime_error("Audio chunker hop_samples must be <= chunk_samples");
    }
    std::vector<AudioChunkSpan> spans;
    // The loop has no condition because at least one chunk is always due; it ends at the break
    // below, which is reached since start grows by at least 1 each time.
    for (int64_t start = 0, index = 0;; ++index) {
        const int64_t remaining = total_samples - start;
        AudioChunkSpan span;
        span.index = index;
        span.start = start;
        span.length = std::min(remaining, options.chunk_samples);
        span.window_start = start;
        // The missing frames are split around the chunk, with the odd one after it. With chunks of
        // 8 and 3 frames remaining, 5 / 2 = 2, so the window starts 2 frames before the chunk and
        // 3 empty frames follow. Otherwise a short chunk sits at the front of its window.
        if (remaining < options.chunk_samples && options.centre_short_tail == 1) {
            span.window_start = start - (options.chunk_samples - remaining) / 2;
        }
        span.offset_in_window = start - span.window_start;
        // Keeps the rule that a chunk placed at its offset fits inside a window of chunk_samples
        // frames.
        if (span.offset_in_window < 0 || span.offset_in_window + span.length > options.chunk_samples) {
            throw std::runtime_error("Audio chunker planned invalid chunk span");
        }
        spans.push_back(span);
        // Comparing the hop with what remains avoids forming start + hop, which could overflow for
        // huge values. It also keeps remaining at 1 or more on the next pass.
        if (options.hop_samples >= remaining) break;
        start += options.hop_samples;
    }
    return spans;
}

// An empty range, where start equals end, is refused too.
void check_audio_span(std::string_view label, int64_t start, int64_t end, int64_t total_samples) {
    if (start < 0 || start >= end || end > total_samples) {
        throw std::runtime_error(std::string(label) + " span is outside audio bounds");
    }
}

runtime::AudioBuffer slice_audio_chunk(const runtime::AudioBuffer& audio, const AudioChunkRange& range) {
    if (audio.sample_rate < 1) throw std::runtime_error("Audio chunker slice requires a positive sample rate");
    if (audio.channels < 1) throw_requires_positive("audio channels");
    // Zero samples would pass the divisibility test below, so emptiness needs its own check to get
    // its own message.
    if (audio.samples.empty()) throw std::runtime_error("Audio chunker slice requires non-empty audio");
    const size_t channels = static_cast<size_t>(audio.channels);
    if (audio.samples.size() % channels != 0) {
        throw std::runtime_error("Audio chunker slice input size is not divisible by channel count");
    }
    // Must precede the copy: it keeps both iterators inside the buffer and makes the casts to
    // size_t valid, as neither bound can be negative.
    check_audio_span("Audio chunker slice", range.start, range.end,
                     static_cast<int64_t>(audio.samples.size() / channels));
    runtime::AudioBuffer slice;
    slice.sample_rate = audio.sample_rate;
    slice.channels = audio.channels;
    // Frame positions become sample positions by multiplying by the channel count: range [2, 5) of
    // a stereo buffer copies samples 4 to 9, six values.
    slice.samples.assign(audio.samples.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(range.start) * channels),
                         audio.samples.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(range.end) * channels));
    return slice;
}

}  // namespace engine::audio
