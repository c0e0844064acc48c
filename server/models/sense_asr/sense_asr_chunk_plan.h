// The numbers of SenseVoice's chunk plans: fixed chunks of the requested duration, the settings of
// the voice-activity plan, and the mapping of voice-activity ranges found on 16 kHz audio back to the
// input's own rate. Positions are frames. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/audio_chunking.h"
#include "engine/audio/vad_chunk_planner.h"

namespace engine::community_models::sense_asr {

inline constexpr float kDefaultChunkDurationSec = 30.0f;
// The longest chunk: the encoder holds 2048 positions, four of them query tokens, and 2044 feature rows
// of 60 ms cover about 122.6 s. A round bound below that leaves room for the frame or two that a
// chunk mapped between rates may gain.
inline constexpr float kMaxChunkDurationSec = 120.0f;
inline constexpr double kVadMergeGapSec = 0.5;
inline constexpr double kVadPaddingSec = 0.25;
// The only rate the voice-activity model accepts.
inline constexpr int32_t kVadSampleRateHz = 16000;

// Throws "SenseVoice audio_chunk_duration_sec must be positive", "... is too large" (above
// kMaxChunkDurationSec) and, for a chunk shorter than `shortest_sec`, "... must be at least <shortest> s
// (one analysis frame of the front end)": a shorter chunk gives the encoder nothing to read.
void require_usable_chunk_duration(float duration_sec, double shortest_sec);

// Ranges of `chunk` = round(rate x duration) frames tiling [0, frames). Throws "SenseVoice
// audio_chunk_duration_sec must be positive", "... is too large" (above kMaxChunkDurationSec), "...
// produced an empty chunk" and the planner's messages.
std::vector<audio::AudioChunkRange> plan_fixed_sense_asr_chunks(int64_t frames, int32_t sample_rate_hz,
                                                                float duration_sec);

// Longest chunk, merge gap and padding at `sample_rate_hz`; throws the positive / too-large / empty-chunk
// messages.
audio::VadAudioChunkOptions sense_asr_vad_options(int32_t sample_rate_hz, float duration_sec);

// Ranges over audio of `from_total_frames` at `from_rate_hz` as ranges over the same audio at
// `to_rate_hz` (`to_total_frames` long): widened outward to whole frames, clipped, a range reaching the
// end reaching the end, kept in order without overlap; ranges that end up empty are dropped.
std::vector<audio::AudioChunkRange> map_chunk_ranges_to_rate(const std::vector<audio::AudioChunkRange>& ranges,
                                                             int64_t from_total_frames, int32_t from_rate_hz,
                                                             int64_t to_total_frames, int32_t to_rate_hz);

}  // namespace engine::community_models::sense_asr
