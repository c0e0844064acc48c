// How long recordings are cut into pieces: the request options that choose the cutting, the plan of
// fixed-length chunks, and the copy of one planned range out of an interleaved buffer.
// Positions and lengths are frames (one sample of every channel), signed 64-bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::audio {

// The texts of the "audio_chunk_mode" option. No planner exists for quiet_energy: the family that
// receives it decides. `auto_` is spelled with an underscore because `auto` is a keyword.
enum class AudioChunkMode : int32_t { auto_ = 0, fixed = 1, quiet_energy = 2, vad = 3, none = 4 };

struct FixedAudioChunkOptions {
    int64_t chunk_samples = 0;      // frames per chunk
    int64_t hop_samples = 0;        // frames between chunk starts, 1..chunk_samples
    int32_t centre_short_tail = 0;  // exactly 1 centres a chunk shorter than chunk_samples in its window
};

struct AudioChunkSpan {
    int64_t index = 0;             // 0, 1, 2, ... in plan order
    int64_t start = 0;             // first frame of the chunk
    int64_t length = 0;            // frames, at most chunk_samples
    int64_t window_start = 0;      // first frame of the chunk_samples-long window; negative for a centred tail
    int64_t offset_in_window = 0;  // start - window_start
};

// Half-open frame range [start, end).
struct AudioChunkRange {
    int64_t start = 0;
    int64_t end = 0;
};

// "audio_chunk_mode": absent or empty gives auto_; "auto", "fixed", "quiet_energy", "vad", "none" exactly;
// anything else throws "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none".
AudioChunkMode parse_audio_chunk_mode(const runtime::OptionMap& options);

// Chunk length in seconds from "audio_chunk_duration_sec", "audio_chunk_seconds",
// "audio_chunk_duration_seconds" or "audio_chunk_duration" (first set wins; differing values conflict);
// no default. Throws the option layer's messages.
std::optional<float> read_audio_chunk_duration(const runtime::OptionMap& options);

// Chunks starting every hop_samples from frame 0 while inside the audio; the last ones are shorter.
// Throws std::runtime_error "Audio chunker requires positive " + "input samples" / "chunk samples" /
// "hop samples", or "Audio chunker hop_samples must be <= chunk_samples".
std::vector<AudioChunkSpan> plan_fixed_audio_chunks(int64_t total_samples, const FixedAudioChunkOptions& options);

// Throws label + " span is outside audio bounds" unless 0 <= start < end <= total_samples.
void check_audio_span(std::string_view label, int64_t start, int64_t end, int64_t total_samples);

// A buffer of the same format holding the frames of `range`. Throws std::runtime_error
// "Audio chunker slice requires a positive sample rate", "Audio chunker requires positive audio channels",
// "Audio chunker slice requires non-empty audio", "Audio chunker slice input size is not divisible by
// channel count" or "Audio chunker slice span is outside audio bounds".
runtime::AudioBuffer slice_audio_chunk(const runtime::AudioBuffer& audio, const AudioChunkRange& range);

}  // namespace engine::audio
