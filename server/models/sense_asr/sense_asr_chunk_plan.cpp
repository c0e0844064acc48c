// Chunk sizes are rounded half away from zero (std::llround), as the durations are given in seconds.
#include "models/sense_asr/sense_asr_chunk_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace engine::community_models::sense_asr {

void require_usable_chunk_duration(float duration_sec, double shortest_sec) {
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negatives. Infinity passes here and fails the next test.
    if (!(duration_sec > 0.0f)) {
        throw std::runtime_error("SenseVoice audio_chunk_duration_sec must be positive");
    }
    if (duration_sec > kMaxChunkDurationSec) {
        throw std::runtime_error("SenseVoice audio_chunk_duration_sec is too large");
    }
    // A shortest_sec of 0 switches this test off, as the duration is already known to be positive;
    // both planners below call it that way.
    if (static_cast<double>(duration_sec) < shortest_sec) {
        char shortest[32];
        // %g drops trailing zeros, so a limit of 0.025 is shown as "0.025" and not as "0.025000".
        std::snprintf(shortest, sizeof(shortest), "%g", shortest_sec);
        throw std::runtime_error("SenseVoice audio_chunk_duration_sec must be at least " + std::string(shortest) +
                                 " s (one analysis frame of the front end)");
    }
}

std::vector<audio::AudioChunkRange> plan_fixed_sense_asr_chunks(int64_t frames, int32_t sample_rate_hz,
                                                                float duration_sec) {
    require_usable_chunk_duration(duration_sec, 0.0);
    const int64_t chunk = std::llround(static_cast<double>(sample_rate_hz) * static_cast<double>(duration_sec));
    // A positive duration can still round to nothing: 0.00003 s at 16000 Hz is 0.48 frames, which
    // becomes 0.
    if (chunk < 1) {
        throw std::runtime_error("SenseVoice audio_chunk_duration_sec produced an empty chunk");
    }
    // A hop equal to the chunk length makes chunks follow each other without gap or overlap: 30 s
    // at 16000 Hz gives steps of 480000 frames.
    audio::FixedAudioChunkOptions options;
    options.chunk_samples = chunk;
    options.hop_samples = chunk;
    std::vector<audio::AudioChunkRange> ranges;
    for (const audio::AudioChunkSpan& span : audio::plan_fixed_audio_chunks(frames, options)) {
        ranges.push_back({span.start, span.start + span.length});
    }
    return ranges;
}

// Converts seconds to frames at the given rate: at 16000 Hz the merge gap is 8000 frames and the
// padding 4000. Only the chunk length comes from the caller, so it alone is checked for rounding
// to zero.
audio::VadAudioChunkOptions sense_asr_vad_options(int32_t sample_rate_hz, float duration_sec) {
    require_usable_chunk_duration(duration_sec, 0.0);
    const double rate = static_cast<double>(sample_rate_hz);
    audio::VadAudioChunkOptions options;
    options.max_chunk_samples = std::llround(rate * static_cast<double>(duration_sec));
    options.merge_gap_samples = std::llround(rate * kVadMergeGapSec);
    options.padding_samples = std::llround(rate * kVadPaddingSec);
    if (options.max_chunk_samples < 1) {
        throw std::runtime_error("SenseVoice audio_chunk_duration_sec produced an empty chunk");
    }
    return options;
}

// The ranges must come in ascending order, since each start is compared only with the end of the
// last range kept. from_rate_hz must not be 0, as it is the divisor of the ratio.
std::vector<audio::AudioChunkRange> map_chunk_ranges_to_rate(const std::vector<audio::AudioChunkRange>& ranges,
                                                             int64_t from_total_frames, int32_t from_rate_hz,
                                                             int64_t to_total_frames, int32_t to_rate_hz) {
    std::vector<audio::AudioChunkRange> mapped;
    mapped.reserve(ranges.size());
    const double ratio = static_cast<double>(to_rate_hz) / static_cast<double>(from_rate_hz);
    for (const audio::AudioChunkRange& range : ranges) {
        // Starts round down and ends round up, so no wanted audio is cut. From 16000 to 44100 Hz
        // the ratio is 2.75625, and [1001, 2001) becomes [2759, 5516).
        int64_t start = std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(range.start) * ratio)),
                                            0, to_total_frames);
        // The resampled length is rounded, so its last frame maps to the input's last frame.
        int64_t end = range.end >= from_total_frames
                          ? to_total_frames
                          : std::clamp<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(range.end) * ratio)),
                                                0, to_total_frames);
        // Widening outward may make neighbours overlap; each frame stays in one chunk.
        if (!mapped.empty()) {
            // Continuing that example, a neighbour starting at 2001 maps to 5515 and is moved up
            // to 5516.
            start = std::max(start, mapped.back().end);
        }
        // Clipping, or a predecessor that already covers the range, can leave nothing, so the
        // result may hold fewer ranges than the input and positions need not match.
        if (end > start) {
            mapped.push_back({start, end});
        }
    }
    return mapped;
}

}  // namespace engine::community_models::sense_asr
