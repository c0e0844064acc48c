// RIFF walk. Chunks are visited in file order; later "fmt " and "data" chunks replace earlier ones and
// every chunk is passed by seeking, so a bogus size can only end the walk, never make the reader allocate
// what the header claims. The samples are read afterwards, from where the walk found the last data chunk.
#include "engine/audio/wav_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace engine::audio {
namespace {

constexpr std::size_t kDataSliceBytes = 1048576;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
// WAVE_FORMAT_EXTENSIBLE: the real format is the sub-format GUID at byte 24 of the "fmt " body, whose
// first two bytes are the format code (1 PCM, 3 float) and whose other 14 are the same for every code.
// Writers use it for 24-bit and multi-channel audio (sox, ffmpeg) and for rates above 48 kHz (ffmpeg).
constexpr uint16_t kFormatExtensible = 0xfffe;
constexpr uint32_t kExtensibleFormatBytes = 40;
constexpr std::array<unsigned char, 14> kSubFormatGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                              0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(message);
}

bool read_exact(std::istream& input, char* target, std::size_t size) {
    input.read(target, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(input.gcount()) == size && !input.fail();
}

uint32_t read_u32(std::istream& input) {
    unsigned char bytes[4];
    if (!read_exact(input, reinterpret_cast<char*>(bytes), sizeof(bytes))) {
        fail("failed to read WAV scalar");
    }
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint16_t read_u16(std::istream& input) {
    unsigned char bytes[2];
    if (!read_exact(input, reinterpret_cast<char*>(bytes), sizeof(bytes))) {
        fail("failed to read WAV scalar");
    }
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void skip(std::istream& input, uint64_t size) {
    if (size == 0) {
        return;
    }
    input.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    if (input.fail()) {
        fail("failed to seek inside WAV file");
    }
}

struct WavFormat {
    uint16_t audio_format = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
};

WavFormat read_format_chunk(std::istream& input, uint32_t size) {
    WavFormat format;
    format.audio_format = read_u16(input);
    format.channels = read_u16(input);
    format.sample_rate = read_u32(input);
    skip(input, 6);  // byte rate and block alignment follow from the rest
    format.bits_per_sample = read_u16(input);
    uint32_t read = 16;
    if (format.audio_format == kFormatExtensible && size >= kExtensibleFormatBytes) {
        // The extension's size, the valid bits and the channel mask come before the sub-format.
        skip(input, 8);
        const uint16_t code = read_u16(input);
        std::array<unsigned char, 14> tail{};
        if (!read_exact(input, reinterpret_cast<char*>(tail.data()), tail.size())) {
            fail("failed to read WAV scalar");
        }
        if (tail == kSubFormatGuidTail) {
            format.audio_format = code;
        }
        read = kExtensibleFormatBytes;
    }
    if (size > read) {
        skip(input, size - read);
    }
    return format;
}

// The bytes from the current position to the end, when the stream can tell; none otherwise.
std::optional<uint64_t> bytes_left(std::istream& input) {
    const std::istream::pos_type here = input.tellg();
    if (here == std::istream::pos_type(-1)) {
        input.clear();
        return std::nullopt;
    }
    input.seekg(0, std::ios::end);
    const std::istream::pos_type end = input.tellg();
    input.clear();
    input.seekg(here);
    if (end == std::istream::pos_type(-1) || input.fail() || end < here) {
        input.clear();
        return std::nullopt;
    }
    return static_cast<uint64_t>(end - here);
}

}  // namespace

int64_t wav_bytes_per_sample(WavEncoding encoding) {
    switch (encoding) {
        case WavEncoding::pcm16:
            return 2;
        case WavEncoding::pcm24:
            return 3;
        case WavEncoding::float32:
            return 4;
    }
    return 2;
}

void require_whole_wav_frames(int64_t samples, int32_t channels) {
    if (channels < 1 || samples % channels != 0) {
        throw std::runtime_error("WAV data holds " + std::to_string(samples) + " samples, not whole frames of " +
                                 std::to_string(channels) + " channels");
    }
}

void decode_wav_samples(WavEncoding encoding, const unsigned char* bytes, std::size_t count, float* out) {
    switch (encoding) {
        case WavEncoding::pcm16:
            for (std::size_t i = 0; i < count; ++i) {
                const auto value = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
                out[i] = static_cast<float>(value) / 32768.0f;
            }
            break;
        case WavEncoding::pcm24:
            for (std::size_t i = 0; i < count; ++i) {
                int32_t value = bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16;
                if (value & 0x800000) {
                    value -= 0x1000000;
                }
                out[i] = static_cast<float>(value) / 8388608.0f;
            }
            break;
        case WavEncoding::float32:
            // No samples leave no buffer to copy into: memcpy forbids a null target even for no bytes.
            if (count > 0) {
                std::memcpy(out, bytes, count * sizeof(float));
            }
            break;
    }
}

WavLayout read_wav_layout(std::istream& input) {
    if (input.fail()) {
        fail("could not open WAV input");
    }
    const std::istream::pos_type origin = input.tellg();
    const std::optional<uint64_t> input_bytes = bytes_left(input);
    // Offsets are counted from the RIFF header, so that the samples can be found again by seeking.
    const auto position = [&]() -> uint64_t {
        const std::istream::pos_type here = input.tellg();
        if (origin == std::istream::pos_type(-1) || here == std::istream::pos_type(-1)) {
            fail("failed to seek inside WAV file");
        }
        return static_cast<uint64_t>(here - origin);
    };
    std::array<char, 4> id{};
    if (!read_exact(input, id.data(), id.size()) || std::memcmp(id.data(), "RIFF", 4) != 0) {
        fail("invalid WAV RIFF header");
    }
    skip(input, 4);  // the RIFF size: the chunks themselves say where they end
    if (!read_exact(input, id.data(), id.size()) || std::memcmp(id.data(), "WAVE", 4) != 0) {
        fail("invalid WAV WAVE header");
    }

    WavFormat format;
    uint64_t data_offset = 0;
    uint64_t data_bytes = 0;
    while (!input.fail()) {
        if (!read_exact(input, id.data(), id.size())) {
            break;
        }
        const uint32_t size = read_u32(input);
        if (std::memcmp(id.data(), "data", 4) == 0) {
            data_offset = position();
            data_bytes = size;
            if (input_bytes && data_offset + data_bytes > *input_bytes) {
                fail("failed to read WAV data chunk");
            }
            skip(input, size);
        } else if (std::memcmp(id.data(), "fmt ", 4) == 0) {
            format = read_format_chunk(input, size);
        } else {
            skip(input, size);
        }
        // An odd-sized chunk is followed by a pad byte, which many writers leave out of the file's last
        // chunk: the end of the input there ends the walk, in a file and in memory alike.
        if (size % 2 == 1 && input.peek() != std::char_traits<char>::eof()) {
            skip(input, 1);
        }
    }
    if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample == 0 || data_bytes == 0) {
        fail("incomplete WAV file");
    }
    // The rate is held in a signed 32-bit field: a larger value would turn negative downstream.
    if (format.sample_rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        fail("WAV sample rate out of range");
    }
    WavLayout layout;
    if (format.audio_format == kFormatPcm && format.bits_per_sample == 16) {
        layout.encoding = WavEncoding::pcm16;
    } else if (format.audio_format == kFormatPcm && format.bits_per_sample == 24) {
        layout.encoding = WavEncoding::pcm24;
        if (data_bytes % 3 != 0) {
            fail("malformed PCM24 WAV data chunk");
        }
    } else if (format.audio_format == kFormatFloat && format.bits_per_sample == 32) {
        layout.encoding = WavEncoding::float32;
    } else {
        fail("unsupported WAV encoding (need PCM16, PCM24, or float32)");
    }
    layout.sample_rate = static_cast<int32_t>(format.sample_rate);
    layout.channels = format.channels;
    layout.data_offset = data_offset;
    layout.data_bytes = data_bytes;
    return layout;
}

// The get area is never written through: the buffer has no output side.
ReadOnlyMemoryStreamBuffer::ReadOnlyMemoryStreamBuffer(const void* data, std::size_t size)
    : begin_(const_cast<char*>(static_cast<const char*>(data))), end_(begin_ + size) {
    setg(begin_, begin_, end_);
}

// A recording arrives as an upload or as a file, and must read alike both ways: so a seek past the end
// succeeds here as it does on a file (a chunk that declares more than follows then ends the walk at the
// next read, rather than failing the seek).
ReadOnlyMemoryStreamBuffer::pos_type ReadOnlyMemoryStreamBuffer::seekoff(off_type offset,
                                                                         std::ios_base::seekdir direction,
                                                                         std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || (which & std::ios_base::out)) {
        return pos_type(off_type(-1));
    }
    const off_type size = end_ - begin_;
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = (gptr() - begin_) + bytes_past_end_;
    } else if (direction == std::ios_base::end) {
        base = size;
    }
    // Compared before adding, so that a huge offset cannot overflow the sum.
    if (offset < -base || offset > std::numeric_limits<off_type>::max() - base) {
        return pos_type(off_type(-1));
    }
    const off_type target = base + offset;
    if (target <= size) {
        setg(begin_, begin_ + target, end_);
        bytes_past_end_ = 0;
    } else {
        // Nothing to read and nothing to put back, as at the end of a file.
        setg(end_, end_, end_);
        bytes_past_end_ = target - size;
    }
    return pos_type(target);
}

ReadOnlyMemoryStreamBuffer::pos_type ReadOnlyMemoryStreamBuffer::seekpos(pos_type position,
                                                                         std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

WavAudio read_wav_stream(std::istream& input) {
    const std::istream::pos_type origin = input.tellg();
    const WavLayout layout = read_wav_layout(input);
    input.clear();
    input.seekg(origin + static_cast<std::streamoff>(layout.data_offset));
    if (input.fail()) {
        fail("failed to seek inside WAV file");
    }
    // Slices of whole samples, decoded as they arrive: the bytes are never held whole.
    const auto sample_bytes = static_cast<uint64_t>(wav_bytes_per_sample(layout.encoding));
    const uint64_t slice_bytes = kDataSliceBytes / sample_bytes * sample_bytes;
    std::vector<char> slice;
    WavAudio audio;
    for (uint64_t remaining = layout.data_bytes; remaining > 0;) {
        const auto size = static_cast<std::size_t>(std::min(remaining, slice_bytes));
        slice.resize(size);
        if (!read_exact(input, slice.data(), size)) {
            fail("failed to read WAV data chunk");
        }
        const std::size_t count = size / sample_bytes;
        const std::size_t offset = audio.samples.size();
        audio.samples.resize(offset + count);
        decode_wav_samples(layout.encoding, reinterpret_cast<const unsigned char*>(slice.data()), count,
                           audio.samples.data() + offset);
        remaining -= size;
    }
    audio.sample_rate = layout.sample_rate;
    audio.channels = layout.channels;
    return audio;
}

std::ifstream open_wav_input_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        fail("WAV input path holds a NUL byte");
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // A missing file is left to the open below, which names it.
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw std::runtime_error("WAV input is not a regular file: " + path.string());
    }
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        throw std::runtime_error("could not open WAV input: " + path.string());
    }
    return input;
}

WavAudio read_wav_file(const std::filesystem::path& path) {
    std::ifstream input = open_wav_input_file(path);
    return read_wav_stream(input);
}

WavAudio read_wav_bytes(const void* data, std::size_t size) {
    ReadOnlyMemoryStreamBuffer buffer(data, size);
    std::istream input(&buffer);
    return read_wav_stream(input);
}

}  // namespace engine::audio
