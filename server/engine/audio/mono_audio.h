// Conversion of interleaved audio of any channel count and rate to mono at a wanted rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::audio {

// Each frame becomes the float mean of its channels (summed in channel order, then divided).
// Throws std::runtime_error "audio channel count must be positive" or
// "interleaved audio sample count must be divisible by channel count".
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, int32_t channels);

// Mono samples of `audio` at `target_rate_hz`, linearly resampled when the rates differ.
// Throws std::runtime_error "audio sample rates must be positive" before anything else; then the
// messages of downmix_to_mono and resample_linear_mono.
std::vector<float> mono_audio_at_rate(const runtime::AudioBuffer& audio, int32_t target_rate_hz);
std::vector<float> mono_audio_at_rate(const std::vector<float>& interleaved, int32_t sample_rate_hz, int32_t channels,
                                      int32_t target_rate_hz);
// Reads a WAV file with read_wav_file and converts it as mono_audio_at_rate does; the reader's
// failures pass through.
std::vector<float> load_wav_mono_at_rate(const std::filesystem::path& path, int32_t target_rate_hz);

}  // namespace engine::audio
