// Every offset is checked against the input's length before it is read; sizes are added in 64 bits, so a
// chunk size near 4 GiB can neither wrap around nor lead a read past the buffer.
#include "audio/wav_file.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace halvane::audio {
namespace {

// The caller must have checked that four bytes lie at `at`. Each byte is widened before the shift,
// since a byte promotes to a signed int, which 0x80 << 24 would overflow.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The array type accepts only four-letter literals (plus their zero); the caller checks the
// bounds.
bool tag_at(const std::vector<std::uint8_t>& bytes, std::size_t at, const char (&tag)[5]) {
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// `tag + 4` leaves out the literal's terminating zero.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

constexpr std::size_t chunk_header_bytes = 8;
constexpr std::size_t fmt_body_bytes = 16;

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xfffe;
// An extensible "fmt " body carries its real format as a GUID at offset 24, 16 bytes long.
constexpr std::size_t subformat_offset = 24;
// 24 + 16 = 40 bytes; a shorter body cannot hold the whole GUID.
constexpr std::size_t extensible_fmt_body_bytes = subformat_offset + 16;
// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00aa00389b71, as its bytes lie in the file.
constexpr std::uint8_t pcm_subformat_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Whether the "fmt " body of `body_bytes` bytes at `body` describes integer PCM. Float, A-law, mu-law and
// compressed data would otherwise be joined as if they were integer samples.
bool fmt_is_pcm(const std::vector<std::uint8_t>& bytes, std::size_t body, std::size_t body_bytes) {
    // Needs at least the 16 common bytes, which the caller has checked.
    const std::uint16_t code = u16_at(bytes, body);
    if (code == format_pcm) return true;
    // The length test must come before the comparison, which would otherwise read past a body that
    // was cut short.
    return code == format_extensible && body_bytes >= extensible_fmt_body_bytes &&
           std::memcmp(bytes.data() + body + subformat_offset, pcm_subformat_guid, sizeof pcm_subformat_guid) == 0;
}

}  // namespace

// Walks all chunks and notes where the samples lie without copying them. A later "data" or usable
// "fmt " chunk replaces an earlier one, and they may come in either order, so the result is judged
// only after the walk.
std::variant<WavLayout, std::string> locate_wav(const std::vector<std::uint8_t>& bytes) {
    const std::size_t length = bytes.size();
    // The length test comes first because both tag comparisons read up to byte 11.
    if (length <= 11 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
        return std::string("not a RIFF/WAVE file");
    }
    // 12 header bytes and 8 for one chunk header: anything shorter cannot hold a chunk.
    if (length < 20) return std::string("WAV has no data chunk");
    WavLayout layout;
    WavData& wav = layout.format;
    bool have_data = false;
    std::uint16_t format_code = 0;
    bool pcm = false;
    std::size_t at = 12;
    // `at` may lie one past the end after a missing pad byte; the sum then exceeds `length` and
    // the loop ends.
    while (at + chunk_header_bytes <= length) {
        const std::uint32_t declared = u32_at(bytes, at + 4);
        const std::size_t body = at + chunk_header_bytes;
        // Cuts the chunk at the end of the file: a declared 0xffffffff with four bytes left gives
        // `end - body` = 4.
        const std::size_t end = std::min<std::uint64_t>(std::uint64_t{body} + declared, length);
        if (tag_at(bytes, at, "data")) {
            layout.data_offset = body;
            layout.data_bytes = end - body;
            have_data = true;
        } else if (tag_at(bytes, at, "fmt ") && end - body >= fmt_body_bytes) {
            // A "fmt " body under 16 bytes does not get here and is skipped like an unknown chunk.
            wav.channels = u16_at(bytes, body + 2);
            wav.sample_rate_hz = u32_at(bytes, body + 4);
            wav.bits_per_sample = u16_at(bytes, body + 14);
            format_code = u16_at(bytes, body);
            pcm = fmt_is_pcm(bytes, body, end - body);
        }
        // An odd-sized chunk is followed by one pad byte.
        at = end + (declared % 2);
    }
    if (!have_data) return std::string("WAV has no data chunk");
    // Comes before the PCM check, so a float format with zero channels is reported as a broken fmt
    // chunk.
    if (wav.channels == 0 || wav.sample_rate_hz == 0 || wav.bits_per_sample == 0) {
        return std::string("WAV missing a valid fmt chunk");
    }
    if (!pcm) {
        // "0x", four digits and the terminating zero take 7 of the 8 characters.
        char code[8];
        std::snprintf(code, sizeof code, "0x%04x", format_code);
        return "WAV is not PCM (format code " + std::string(code) + ")";
    }
    return layout;
}

// Copies out only the located data bytes; errors of `locate_wav` pass through unchanged.
std::variant<WavData, std::string> read_wav(const std::vector<std::uint8_t>& bytes) {
    auto located = locate_wav(bytes);
    if (auto* error = std::get_if<std::string>(&located)) return *error;
    WavLayout& layout = std::get<WavLayout>(located);
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_offset);
    layout.format.data.assign(begin, begin + static_cast<std::ptrdiff_t>(layout.data_bytes));
    // Moves the samples into the result; without the move this member of a local would be copied.
    return std::move(layout.format);
}

// `data_size` must not exceed `max_wav_data_bytes`, because the size fields of the header have 32
// bits.
std::vector<std::uint8_t> wav_header(const WavData& format, std::uint64_t data_size) {
    assert(data_size <= max_wav_data_bytes);
    const auto data_bytes = static_cast<std::uint32_t>(data_size);
    // Whole bytes per sample times channels: 24 bits in stereo give 3 x 2 = 6.
    const auto block = static_cast<std::uint16_t>(format.bits_per_sample / 8 * format.channels);
    std::vector<std::uint8_t> out;
    out.reserve(wav_header_bytes);
    put_tag(out, "RIFF");
    // Counts everything after this field: "WAVE" 4, fmt chunk 24, data header 8, then the samples.
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, format.channels);
    put_u32(out, format.sample_rate_hz);
    put_u32(out, format.sample_rate_hz * block);
    put_u16(out, block);
    put_u16(out, format.bits_per_sample);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    return out;
}

std::vector<std::uint8_t> write_wav(const WavData& format, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out = wav_header(format, data.size());
    // Makes room for the samples in one step, as the header reserved only its own size.
    out.reserve(wav_header_bytes + data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace halvane::audio
