// From per-frame class scores to speech segments: the speech probability of a frame, the runs of
// frames at or above a threshold, and their sample positions at the input's own rate. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::models::marblenet_vad {

// Row-major class scores: `cols` values for each of `rows` output frames.
struct MarbleNetLogits {
    int64_t rows = 0;
    int64_t cols = 0;
    std::vector<float> values;
};

// One class: sigmoid(x0). Two or more: softmax over the first two scores, class 1 is speech.
// Throws "MarbleNet VAD output must have at least one class".
std::vector<float> marblenet_speech_probabilities(const MarbleNetLogits& logits);

// How output frames map onto the input audio.
struct MarbleNetFrameTiming {
    int64_t samples_per_frame = 0;  // hop_length * total_stride, at the model's rate
    int64_t model_rate_hz = 0;
    int64_t audio_rate_hz = 0;
    int64_t audio_frames = 0;  // sample frames of the input; no segment reaches past them
};

// Every maximal run of frames with p >= threshold (NaN never is) becomes one segment with the mean p
// as confidence. Boundaries are frame * samples_per_frame at the model's rate, carried to the audio's
// rate by value * audio_rate / model_rate (truncating). The classifier's last frames cover the
// centring and padding beyond the recording, so ends are limited to audio_frames and a run lying
// wholly beyond the audio gives no segment.
std::vector<runtime::Segment> marblenet_speech_segments(const std::vector<float>& probabilities, float threshold,
                                                        const MarbleNetFrameTiming& timing);

}  // namespace engine::models::marblenet_vad
