// The one WAV reader of the server and the engine: walks a RIFF/WAVE byte stream and decodes 16-bit
// and 24-bit integer PCM and 32-bit IEEE float, plain or in the extensible format, into interleaved float
// samples. It does not resample, remix or clamp. The walk alone (read_wav_layout) tells where the samples
// are without reading them, for readers that decode a recording piece by piece (wav_source.h). The data
// chunk is read in bounded slices, so memory follows the bytes that really arrive rather than the size a
// header claims. Every fault throws std::runtime_error with a one-line message; nothing is returned
// half-built. Stateless and thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <streambuf>
#include <vector>

namespace engine::audio {

enum class WavEncoding : int32_t { pcm16 = 0, pcm24 = 1, float32 = 2 };

// Bytes of one sample: 2, 3 or 4.
int64_t wav_bytes_per_sample(WavEncoding encoding);

// Throws "WAV data holds <samples> samples, not whole frames of <channels> channels" unless `samples`
// interleaved values make whole frames of at least one channel.
void require_whole_wav_frames(int64_t samples, int32_t channels);

// Where a WAV's samples lie, found without reading them.
struct WavLayout {
    int32_t sample_rate = 0;  // the format chunk's rate, Hz, at most 2147483647
    int32_t channels = 0;     // at least 1
    WavEncoding encoding = WavEncoding::pcm16;
    uint64_t data_offset = 0;  // first byte of the (last) data chunk's payload, counted from the RIFF header
    uint64_t data_bytes = 0;   // its declared size, at least 1; the input holds all of it when its end is known

    // Whole samples in the data chunk; trailing bytes of an unfinished sample are not counted.
    int64_t sample_count() const { return static_cast<int64_t>(data_bytes) / wav_bytes_per_sample(encoding); }
};

// The walk of read_wav_stream, with its messages, seeking over data chunks instead of reading them; a
// data chunk that runs past the end of an input whose end can be found fails as a short read does
// ("failed to read WAV data chunk"). Leaves the stream at an unspecified position.
WavLayout read_wav_layout(std::istream& input);

// `count` samples of `encoding` from `bytes` (count x wav_bytes_per_sample bytes) into `out`, as floats.
void decode_wav_samples(WavEncoding encoding, const unsigned char* bytes, std::size_t count, float* out);

struct WavAudio {
    int32_t sample_rate = 0;     // the format chunk's rate, Hz
    int32_t channels = 0;        // the format chunk's channel count
    std::vector<float> samples;  // interleaved by channel; not required to be whole frames
};

// Reads from the start of the RIFF header; the stream must support relative forward seeks.
WavAudio read_wav_stream(std::istream& input);
// Throws "could not open WAV input: " + path when the file cannot be opened, and the messages of
// open_wav_input_file.
WavAudio read_wav_file(const std::filesystem::path& path);
// Opens `path` for binary reading. Refuses, before opening it, a path holding a NUL byte ("WAV input
// path holds a NUL byte": the system would read the name only up to it) and anything but a regular file
// ("WAV input is not a regular file: " + path: a FIFO would hold the reading thread until some writer
// came). Throws "could not open WAV input: " + path when the file cannot be opened.
std::ifstream open_wav_input_file(const std::filesystem::path& path);
// Reads a block in memory without copying it, with the messages the same bytes read from a file give.
WavAudio read_wav_bytes(const void* data, std::size_t size);

// An input stream buffer over a read-only block (not copied; it must outlive the buffer). Seeks on the
// input side go where a file's would: anywhere from the first byte on, also past the last, where reads
// find the end; a target before the first byte, or on the output side, fails.
class ReadOnlyMemoryStreamBuffer : public std::streambuf {
public:
    ReadOnlyMemoryStreamBuffer(const void* data, std::size_t size);

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    char* begin_;
    char* end_;
    off_type bytes_past_end_ = 0;  // above 0 only while the position lies past the end (the get area is empty)
};

}  // namespace engine::audio
