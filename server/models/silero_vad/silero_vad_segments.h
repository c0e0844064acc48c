// From per-window speech probabilities to speech segments: the segmentation options, read from option
// maps, and the offline segmentation over a whole recording. Pure functions; no state.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::models::silero_vad {

// Option names are the field names. parse_silero_vad_options range-checks speech_pad_ms and
// max_speech_duration_s only.
struct SileroVADOptions {
    float threshold = 0.5f;                      // a window at or above it is speech
    int32_t min_speech_duration_ms = 250;        // shorter segments are dropped
    int32_t min_silence_duration_ms = 100;       // silence needed to end a segment
    int32_t speech_pad_ms = 30;                  // padding added around segments
    float max_speech_duration_s = 1e9f;          // offline: longer segments are split
    float neg_threshold = -1.0f;                 // below it is silence; negative: max(threshold - 0.15, 0.01)
    int32_t min_silence_at_max_speech_ms = 98;   // offline: silences longer than this are split points
    bool use_max_poss_sil_at_max_speech = true;  // offline: split at the longest silence, else the last
};

// `defaults` with every option present (non-empty) in `values` replaced; the option accessors' messages
// on values that do not parse. Throws runtime::RequestRefusal "speech_pad_ms must be >= 0" or
// "max_speech_duration_s must be positive" for a result out of those ranges.
SileroVADOptions parse_silero_vad_options(const runtime::OptionMap& values, const SileroVADOptions& defaults = {});

// The silence threshold in effect: neg_threshold when not negative, else max(threshold - 0.15, 0.01).
float effective_neg_threshold(const SileroVADOptions& options);

struct SampleRange {
    int64_t start = 0;  // first sample
    int64_t end = 0;    // sample after the last

    friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// Segments of a recording of `audio_length_samples` at `sample_rate_hz` whose window i (512 samples
// from i x 512) has speech probability probabilities[i]; padded by speech_pad_ms and clipped to the audio.
std::vector<SampleRange> compute_speech_segments(const std::vector<float>& probabilities, int64_t audio_length_samples,
                                                 int32_t sample_rate_hz, const SileroVADOptions& options);

}  // namespace engine::models::silero_vad
