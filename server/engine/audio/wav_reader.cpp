// RIFF walk. Chunks are visited in file order; later "fmt " and "data" chunks replace earlier ones and
// chunks of other kinds are skipped by seeking, so a bogus size can only make a seek fail (memory) or
// end the walk (file), never make the reader allocate what the header claims.
#include "engine/audio/wav_reader.h"

#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace engine::audio {
namespace {

constexpr std::size_t kDataSliceBytes = 1048576;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;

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

void read_data_chunk(std::istream& input, uint32_t size, std::vector<char>& data) {
    data.clear();
    uint64_t remaining = size;
    while (remaining > 0) {
        const std::size_t slice = remaining < kDataSliceBytes ? static_cast<std::size_t>(remaining) : kDataSliceBytes;
        const std::size_t offset = data.size();
        data.resize(offset + slice);
        if (!read_exact(input, data.data() + offset, slice)) {
            fail("failed to read WAV data chunk");
        }
        remaining -= slice;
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
    if (size > 16) {
        skip(input, size - 16);
    }
    return format;
}

std::vector<float> decode_samples(const WavFormat& format, const std::vector<char>& data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::vector<float> samples;
    if (format.audio_format == kFormatPcm && format.bits_per_sample == 16) {
        samples.resize(data.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto value = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            samples[i] = static_cast<float>(value) / 32768.0f;
        }
    } else if (format.audio_format == kFormatPcm && format.bits_per_sample == 24) {
        if (data.size() % 3 != 0) {
            fail("malformed PCM24 WAV data chunk");
        }
        samples.resize(data.size() / 3);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            int32_t value = bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16;
            if (value & 0x800000) {
                value -= 0x1000000;
            }
            samples[i] = static_cast<float>(value) / 8388608.0f;
        }
    } else if (format.audio_format == kFormatFloat && format.bits_per_sample == 32) {
        samples.resize(data.size() / 4);
        // A chunk shorter than one sample leaves no buffer to copy into: memcpy forbids a null target even
        // for no bytes.
        if (!samples.empty()) {
            std::memcpy(samples.data(), bytes, samples.size() * sizeof(float));
        }
    } else {
        fail("unsupported WAV encoding (need PCM16, PCM24, or float32)");
    }
    return samples;
}

}  // namespace

ReadOnlyMemoryStreamBuffer::ReadOnlyMemoryStreamBuffer(const void* data, std::size_t size) {
    // The get area is never written through: the buffer has no output side.
    char* begin = const_cast<char*>(static_cast<const char*>(data));
    setg(begin, begin, begin + size);
}

ReadOnlyMemoryStreamBuffer::pos_type ReadOnlyMemoryStreamBuffer::seekoff(off_type offset,
                                                                         std::ios_base::seekdir direction,
                                                                         std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || (which & std::ios_base::out)) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (direction == std::ios_base::end) {
        base = egptr() - eback();
    }
    const off_type size = egptr() - eback();
    // Compared before adding, so that a huge offset cannot overflow the sum.
    if (offset < -base || offset > size - base) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + base + offset, egptr());
    return pos_type(base + offset);
}

ReadOnlyMemoryStreamBuffer::pos_type ReadOnlyMemoryStreamBuffer::seekpos(pos_type position,
                                                                         std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

WavAudio read_wav_stream(std::istream& input) {
    if (input.fail()) {
        fail("could not open WAV input");
    }
    std::array<char, 4> id{};
    if (!read_exact(input, id.data(), id.size()) || std::memcmp(id.data(), "RIFF", 4) != 0) {
        fail("invalid WAV RIFF header");
    }
    skip(input, 4);  // the RIFF size: the chunks themselves say where they end
    if (!read_exact(input, id.data(), id.size()) || std::memcmp(id.data(), "WAVE", 4) != 0) {
        fail("invalid WAV WAVE header");
    }

    WavFormat format;
    std::vector<char> data;
    while (!input.fail()) {
        if (!read_exact(input, id.data(), id.size())) {
            break;
        }
        const uint32_t size = read_u32(input);
        if (std::memcmp(id.data(), "data", 4) == 0) {
            read_data_chunk(input, size, data);
        } else if (std::memcmp(id.data(), "fmt ", 4) == 0) {
            format = read_format_chunk(input, size);
        } else {
            skip(input, size);
        }
        if (size % 2 == 1) {
            skip(input, 1);
        }
    }
    if (format.channels == 0 || format.sample_rate == 0 || format.bits_per_sample == 0 || data.empty()) {
        fail("incomplete WAV file");
    }

    // The rate is held in a signed 32-bit field: a larger value would turn negative downstream.
    if (format.sample_rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        fail("WAV sample rate out of range");
    }
    WavAudio audio;
    audio.samples = decode_samples(format, data);
    audio.sample_rate = static_cast<int32_t>(format.sample_rate);
    audio.channels = format.channels;
    return audio;
}

WavAudio read_wav_file(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        throw std::runtime_error("could not open WAV input: " + path.string());
    }
    return read_wav_stream(input);
}

WavAudio read_wav_bytes(const void* data, std::size_t size) {
    ReadOnlyMemoryStreamBuffer buffer(data, size);
    std::istream input(&buffer);
    return read_wav_stream(input);
}

}  // namespace engine::audio
