// The one WAV reader of the server and the engine: walks a RIFF/WAVE byte stream and decodes 16-bit
// and 24-bit integer PCM and 32-bit IEEE float into interleaved float samples. It does not resample,
// remix or clamp. The data chunk is read in bounded slices, so memory follows the bytes that really
// arrive rather than the size a header claims. Every fault throws std::runtime_error with a one-line
// message; nothing is returned half-built. Stateless and thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <vector>

namespace engine::audio {

struct WavAudio {
    int32_t sample_rate = 0;     // the format chunk's rate, Hz
    int32_t channels = 0;        // the format chunk's channel count
    std::vector<float> samples;  // interleaved by channel; not required to be whole frames
};

// Reads from the start of the RIFF header; the stream must support relative forward seeks.
WavAudio read_wav_stream(std::istream& input);
// Throws "could not open WAV input: " + path when the file cannot be opened.
WavAudio read_wav_file(const std::filesystem::path& path);
// Reads a block in memory without copying it; a chunk that claims to run past the block fails.
WavAudio read_wav_bytes(const void* data, std::size_t size);

// An input stream buffer over a read-only block (not copied; it must outlive the buffer). Seeks are
// allowed on the input side anywhere from the first byte to one past the last; any other target fails.
class ReadOnlyMemoryStreamBuffer : public std::streambuf {
public:
    ReadOnlyMemoryStreamBuffer(const void* data, std::size_t size);

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

}  // namespace engine::audio
