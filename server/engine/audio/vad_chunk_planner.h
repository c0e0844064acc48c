// Chunks of a long recording built around the speech that a voice-activity session finds: speech is
// padded, close segments are merged, and no chunk grows beyond a maximum length. Positions are frames.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/audio_chunking.h"
#include "engine/runtime/task_records.h"
#include "engine/runtime/voice_model_interfaces.h"

namespace engine::audio {

struct VadAudioChunkOptions {
    int64_t max_chunk_samples = 0;  // the longest chunk
    int64_t merge_gap_samples = 0;  // the longest silence (after padding) bridged between two segments
    int64_t padding_samples = 0;    // added before and after each speech segment
};

// Prepares `session` for the whole buffer, runs it once, and plans from the result's segments.
// Runs on the thread that owns the session. Throws std::runtime_error "Audio VAD chunker requires
// positive audio channels" or "Audio VAD chunker input size is not divisible by channel count" before
// the session runs; the session's own failures and those of plan_chunks_from_speech_segments pass through.
std::vector<AudioChunkRange> plan_vad_audio_chunks(const runtime::AudioBuffer& audio,
                                                   runtime::IOfflineVoiceTaskSession& session,
                                                   const VadAudioChunkOptions& options);

// The same over a source, which the session reads as the request's audio_source (or, when it cannot
// read sources, as audio_input decoded whole); the session's and the planner's failures pass through.
std::vector<AudioChunkRange> plan_vad_audio_chunks(const runtime::AudioSource& audio,
                                                   runtime::IOfflineVoiceTaskSession& session,
                                                   const VadAudioChunkOptions& options);

// Ranges in increasing order that cover every padded segment; no segments give no ranges. A chunk
// that would grow too long is cut in the silence before the next speech where it can be, else filled
// to max_chunk_samples; speech longer than that is split into pieces of exactly that length.
// Throws std::runtime_error "Audio chunker requires positive " + "audio samples" / "max VAD chunk
// samples", "Audio VAD chunker merge_gap_samples must be non-negative", "Audio VAD chunker
// padding_samples must be non-negative", or "Audio VAD chunker speech segment span is outside audio bounds".
std::vector<AudioChunkRange> plan_chunks_from_speech_segments(const std::vector<runtime::Segment>& segments,
                                                              int64_t total_samples,
                                                              const VadAudioChunkOptions& options);

}  // namespace engine::audio
