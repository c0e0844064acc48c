// Segments are padded and sorted, then swept once while the last working chunk grows, is cut or is
// followed by a new one. Sums that could pass the end of the audio saturate instead of overflowing.
#include "engine/audio/vad_chunk_planner.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "engine/runtime/buffered_audio_source.h"

namespace engine::audio {
namespace {

// The sweep needs both pairs of bounds: the padded ones decide what a chunk must cover and which
// gaps are bridged, the reported ones where a chunk may be cut without splitting speech.
struct PaddedSegment {
    int64_t start = 0;         // padded
    int64_t end = 0;           // padded
    int64_t speech_start = 0;  // as reported
    int64_t speech_end = 0;
};

// Whichever step of the sweep sets `end`, it keeps end - start at or below max_chunk_samples.
struct WorkingChunk {
    int64_t start = 0;
    int64_t end = 0;
    int64_t speech_end = 0;  // where the speech inside ends; `start` while it holds none
};

// a + b for b >= 0, held at the largest int64 instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b) {
    // Testing against max - a keeps the test itself from overflowing, but only for a >= 0; the
    // callers pass frame positions.
    return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

std::vector<AudioChunkRange> plan_vad_audio_chunks(const runtime::AudioBuffer& audio,
                                                   runtime::IOfflineVoiceTaskSession& session,
                                                   const VadAudioChunkOptions& options) {
    // Must come first: the channel count is the divisor of the next check.
    if (audio.channels < 1) throw std::runtime_error("Audio VAD chunker requires positive audio channels");
    if (audio.samples.size() % static_cast<size_t>(audio.channels) != 0) {
        throw std::runtime_error("Audio VAD chunker input size is not divisible by channel count");
    }
    runtime::TaskRequest request;
    request.audio_input = audio;
    session.prepare(runtime::make_prepare_request(request));
    const runtime::TaskResult result = session.run(request);
    // Segment positions are frames, so the total must be too: 96000 interleaved stereo samples are
    // 48000 frames.
    const int64_t total = static_cast<int64_t>(audio.samples.size() / static_cast<size_t>(audio.channels));
    return plan_chunks_from_speech_segments(result.segments, total, options);
}

std::vector<AudioChunkRange> plan_vad_audio_chunks(const runtime::AudioSource& audio,
                                                   runtime::IOfflineVoiceTaskSession& session,
                                                   const VadAudioChunkOptions& options) {
    runtime::TaskRequest request;
    // Passing the source on spares a whole decoded copy: an hour of 16 kHz mono is 57.6 million
    // floats, about 230 MB.
    if (session.reads_audio_source()) {
        // Not owned: the request lives only for this call, and `audio` outlives it.
        request.audio_source = std::shared_ptr<const runtime::AudioSource>(std::shared_ptr<const void>(), &audio);
    } else {
        request.audio_input = runtime::read_audio_range(audio, 0, audio.frame_count());
    }
    session.prepare(runtime::make_prepare_request(request));
    const runtime::TaskResult result = session.run(request);
    return plan_chunks_from_speech_segments(result.segments, audio.frame_count(), options);
}

std::vector<AudioChunkRange> plan_chunks_from_speech_segments(const std::vector<runtime::Segment>& segments,
                                                              int64_t total_samples,
                                                              const VadAudioChunkOptions& options) {
    if (total_samples < 1) throw std::runtime_error("Audio chunker requires positive audio samples");
    // With a limit of 0 each new chunk would be empty, `cursor` would never advance and the sweep
    // would not end.
    if (options.max_chunk_samples < 1)
        throw std::runtime_error("Audio chunker requires positive max VAD chunk samples");
    if (options.merge_gap_samples < 0) {
        throw std::runtime_error("Audio VAD chunker merge_gap_samples must be non-negative");
    }
    // saturating_add guards only against sums that are too large, so it relies on this.
    if (options.padding_samples < 0) throw std::runtime_error("Audio VAD chunker padding_samples must be non-negative");

    std::vector<PaddedSegment> padded;
    padded.reserve(segments.size());
    for (const runtime::Segment& segment : segments) {
        check_audio_span("Audio VAD chunker speech segment", segment.start_sample, segment.end_sample, total_samples);
        // Padding is clamped to the recording: with 1000 frames and padding 20, speech 5..990
        // becomes 0..1000.
        padded.push_back({std::max<int64_t>(0, segment.start_sample - options.padding_samples),
                          std::min(total_samples, saturating_add(segment.end_sample, options.padding_samples)),
                          segment.start_sample, segment.end_sample});
    }
    // The sweep compares each segment with the last chunk only, which works because padded starts
    // never decrease. Clamping makes ties: with padding 10, speech starting at 3 and at 8 both
    // start at 0, and the end then decides.
    std::sort(padded.begin(), padded.end(), [](const PaddedSegment& a, const PaddedSegment& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });

    const int64_t max_chunk = options.max_chunk_samples;
    std::vector<WorkingChunk> chunks;
    for (const PaddedSegment& segment : padded) {
        const int64_t end = segment.end;
        const int64_t speech_start = segment.speech_start;
        const int64_t speech_stop = segment.speech_end;
        int64_t cursor = segment.start;
        // Starts a chunk at `cursor` and moves `cursor` to its end, so a long segment is consumed
        // piece by piece. With a limit of 100 and no padding, a lone segment 0..250 gives 0..100,
        // 100..200 and 200..250.
        auto open_chunk = [&] {
            WorkingChunk chunk;
            chunk.start = cursor;
            chunk.end = std::min(saturating_add(cursor, max_chunk), end);
            // A chunk can end inside the leading padding. With limit 10 and padding 20, speech
            // 50..60 is padded to 30..80 and the first chunk is 30..40: its speech_end stays at
            // 30, which keeps the cut below from treating it as a chunk with speech.
            chunk.speech_end = speech_start < chunk.end ? std::min(chunk.end, speech_stop) : chunk.start;
            chunks.push_back(chunk);
            cursor = chunk.end;
        };
        while (cursor < end) {
            if (chunks.empty()) {
                open_chunk();
                continue;
            }
            // open_chunk may reallocate the vector and leave this reference dangling, so each
            // branch that calls it continues at once and the reference is taken anew.
            WorkingChunk& last = chunks.back();
            if (end <= last.end) {
                last.speech_end = std::max(last.speech_end, speech_stop);
                break;
            }
            if (cursor > last.end) {
                // A gap equal to merge_gap_samples is still bridged, provided the whole segment
                // then fits. With a merge gap of 20, chunk 0..100 and segment 115..160 become
                // 0..160 under a limit of 200, but stay apart under a limit of 150.
                if (cursor - last.end > options.merge_gap_samples || end - last.start > max_chunk) {
                    open_chunk();
                    continue;
                }
                last.end = end;
                last.speech_end = std::max(last.speech_end, speech_stop);
                break;
            }
            // Saturates because a caller may set a huge maximum to mean no practical limit.
            const int64_t limit = saturating_add(last.start, max_chunk);
            if (end <= limit) {
                last.end = end;
                last.speech_end = std::max(last.speech_end, speech_stop);
                break;
            }
            // The chunk already holds speech that ended before this segment's speech begins: cut there.
            if (speech_start > last.speech_end && last.speech_end > last.start && last.speech_end <= last.end) {
                // Chunk 10..70 with speech up to 60 meets speech 65..130, padded to 55..140, under
                // a limit of 100: the chunk shrinks to 10..65 and the next is 65..140. Had the
                // speech begun at 75, the cut would stay at 70, since a cut never lengthens the
                // chunk.
                const int64_t cut = std::min(last.end, speech_start);
                last.end = cut;
                cursor = cut;
                open_chunk();
                continue;
            }
            if (last.end >= limit) {
                open_chunk();
                continue;
            }
            // No silence to cut in, so the chunk is filled and the rest goes to the next round.
            // With a limit of 100 and no padding, chunk 0..60 and segment 50..130 give 0..100,
            // then 100..130.
            last.end = limit;
            if (limit > speech_start) last.speech_end = std::max(last.speech_end, std::min(limit, speech_stop));
            cursor = limit;
        }
    }

    std::vector<AudioChunkRange> ranges;
    ranges.reserve(chunks.size());
    // speech_end served only to place the cuts and is dropped here.
    for (const WorkingChunk& chunk : chunks) ranges.push_back({chunk.start, chunk.end});
    return ranges;
}

}  // namespace engine::audio
