// The recorder's audio arithmetic: turning interleaved device samples into one 16-bit mono sample per
// frame, linear resampling to 16000 Hz, and the 44-byte-header WAV file (`RecordedWav`) that dictation
// sends to the server and keeps in the history.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvane::recorder {

inline constexpr std::uint32_t wav_rate_hz = 16000;
inline constexpr std::size_t wav_header_bytes = 44;

// One sample of each accepted device format as a signed 16-bit value: I16 unchanged, U16 minus 32768,
// F32 clamped to [-1, 1] and scaled by 32767 toward zero (NaN gives 0).
std::int16_t sample_to_i16(std::int16_t sample);
std::int16_t sample_to_i16(std::uint16_t sample);
std::int16_t sample_to_i16(float sample);

// Appends one averaged sample per frame of `channels` interleaved samples to `out`; a short last frame is
// averaged over the samples it has. `channels` must be at least 1.
template <typename Sample>
void append_mono_frames(std::span<const Sample> block, std::size_t channels, std::vector<std::int16_t>& out) {
    for (std::size_t at = 0; at < block.size(); at += channels) {
        std::size_t count = std::min(channels, block.size() - at);
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) sum += sample_to_i16(block[at + i]);
        out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(count)));
    }
}

// Linear interpolation from `rate_hz` to 16000 Hz; the last input sample is held, not faded.
std::vector<std::int16_t> resample_to_16k(const std::vector<std::int16_t>& samples, std::uint32_t rate_hz);

// The whole WAV file: 16000 Hz, mono, 16-bit PCM, header then samples little-endian.
std::vector<std::uint8_t> encode_wav(const std::vector<std::int16_t>& samples_16k);

}  // namespace halvane::recorder
