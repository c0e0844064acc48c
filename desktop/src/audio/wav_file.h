// Reading the WAV files that the inference server answers with, and writing one PCM WAV file from a format
// and sample bytes. Used by podcast rendering, which joins the server's clips into one file.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace halvane::audio {

inline constexpr std::size_t wav_header_bytes = 44;

struct WavData {
    std::vector<std::uint8_t> data;  // the bytes of the "data" chunk, unchanged
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
};

// Where a WAV file's audio lies inside its bytes, and its format (`format.data` stays empty).
struct WavLayout {
    WavData format;
    std::size_t data_offset = 0;
    std::size_t data_bytes = 0;
};

// `read_wav` without the copy of the audio: the same rules and error texts.
std::variant<WavLayout, std::string> locate_wav(const std::vector<std::uint8_t>& bytes);

// Walks the RIFF chunks of `bytes`: the last "data" chunk and the last "fmt " chunk of at least 16 bytes
// count. A chunk that claims more bytes than remain is cut at the end of the input. Fails with "not a
// RIFF/WAVE file", "WAV has no data chunk", "WAV missing a valid fmt chunk" (a zero channel count, rate
// or bit depth) or "WAV is not PCM (format code 0x{code})": only integer PCM is read, format code 1 or an
// extensible format (0xfffe) whose sub-format is PCM.
std::variant<WavData, std::string> read_wav(const std::vector<std::uint8_t>& bytes);

// The largest data length whose RIFF size (36 + length) still fits 32 bits.
inline constexpr std::uint64_t max_wav_data_bytes = 0xffffffffull - 36;

// The 44-byte PCM header of a file of `format` (its data ignored) whose audio is `data_bytes` long, at most
// `max_wav_data_bytes`.
std::vector<std::uint8_t> wav_header(const WavData& format, std::uint64_t data_bytes);

// A 44-byte PCM header for `format` (its data ignored) followed by `data`; block size (bits / 8) x
// channels. `data` must not be longer than `max_wav_data_bytes`.
std::vector<std::uint8_t> write_wav(const WavData& format, const std::vector<std::uint8_t>& data);

}  // namespace halvane::audio
