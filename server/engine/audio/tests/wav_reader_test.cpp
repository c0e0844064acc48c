/*
 * Tests the WAV reader on recordings built byte by byte in memory. Small helpers write
 * little-endian numbers, wrap them into padded chunks and join these under a RIFF header, so a
 * test controls the exact bytes it feeds in. Decoding is checked for PCM16, PCM24 and float32, in
 * plain and extensible format chunks, and refusals are checked by their message. error_of reads
 * the same bytes from a file and from memory and exposes a difference; further tests compare the
 * two on a cut recording and on single seeks.
 */
#include "engine/audio/wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::audio {
namespace {

// The value has to fit 16 bits: the second cast keeps bits 8 to 15 and drops higher ones. 0x8000
// becomes the bytes 00 80.
std::string le16(uint32_t value) {
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}
std::string le32(uint32_t value) {
    return le16(value & 0xffff) + le16(value >> 16);
}

// The size field holds the payload size without the pad byte. The payload "odd" is declared as 3
// but the chunk takes 8 + 3 + 1 = 12 bytes, and a walk that skipped just 3 would start the next
// chunk one byte early.
std::string chunk(const std::string& id, const std::string& payload) {
    std::string out = id + le32(static_cast<uint32_t>(payload.size())) + payload;
    if (payload.size() % 2 == 1) {
        out += '\0';
    }
    return out;
}

// `extra` zero bytes lengthen the payload beyond the 16 of a plain format, and chunk() counts them
// in the size. The byte rate is computed in unsigned 32-bit arithmetic, so the rate 0x80000000
// used further down wraps to a byte rate of 0 without undefined behaviour.
std::string fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, std::size_t extra = 0) {
    return chunk("fmt ", le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                             le16(channels * bits / 8) + le16(bits) + std::string(extra, '\0'));
}

// A WAVE_FORMAT_EXTENSIBLE "fmt " chunk whose sub-format GUID starts with `code`; `guid_tail` replaces
// the 14 bytes that every standard sub-format shares.
std::string extensible_fmt(uint16_t code, uint16_t channels, uint32_t rate, uint16_t bits,
                           const std::string& guid_tail = std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa"
                                                                      "\x00\x38\x9b\x71",
                                                                      14)) {
    // The 22 is the length of what follows it: 2 bytes of valid bits, 4 of channel mask, 2 of code
    // and 14 of GUID tail. With the 16 plain bytes and the length field itself, the payload comes
    // to 40 bytes.
    return chunk("fmt ", le16(0xfffe) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                             le16(channels * bits / 8) + le16(bits) + le16(22) + le16(bits) + le32(0) + le16(code) +
                             guid_tail);
}

// The RIFF size leaves out the tag and the size field, so it counts the 4 bytes of "WAVE" and then
// the chunks.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

WavAudio read(const std::string& bytes) {
    return read_wav_bytes(bytes.data(), bytes.size());
}

// The failure of reading `bytes`, the same from a file as from memory (else both messages): a recording
// gets one answer whether it is named by its path or uploaded.
std::string error_of(const std::string& bytes) {
    const engine::testing::TempFolder folder;
    const std::filesystem::path path = folder.write("input.wav", bytes);
    const std::string from_file = engine::testing::thrown_message([&] { read_wav_file(path); });
    const std::string from_memory = engine::testing::thrown_message([&] { read(bytes); });
    // The combined text equals none of the expected messages, so a difference fails the caller's
    // EXPECT_EQ and shows both sides.
    return from_file == from_memory ? from_memory : "file: " + from_file + "; memory: " + from_memory;
}

TEST(WavReader, pcm16_mono_reads_one_float_per_sample) {
    // Samples are divided by 32768, a power of two, so the results are exact and can be compared
    // for equality. The range is uneven: 0x8000 is -32768 and gives -1, while 0x7fff stops just
    // short of 1.
    const WavAudio audio = read(riff(fmt(1, 1, 16000, 16) + chunk("data", le16(0x8000) + le16(0x7fff) + le16(0))));
    EXPECT_EQ(audio.sample_rate, 16000);
    EXPECT_EQ(audio.channels, 1);
    ASSERT_EQ(audio.samples.size(), 3u);
    EXPECT_EQ(audio.samples[0], -1.0f);
    EXPECT_EQ(audio.samples[1], 32767.0f / 32768.0f);
    EXPECT_EQ(audio.samples[2], 0.0f);
}

TEST(WavReader, other_chunks_extended_formats_and_repeated_data_are_walked) {
    const std::string data = chunk("data", le16(0x4000));
    // The three-byte LIST makes the walk step over a pad byte before it finds the format, and the
    // two extra format bytes must be skipped to reach the data. 0x4000 is 16384, half of 32768.
    const WavAudio with_list = read(riff(chunk("LIST", "odd") + fmt(1, 1, 8000, 16, 2) + data));
    EXPECT_EQ(with_list.samples, std::vector<float>{0.5f});
    EXPECT_EQ(read(riff(fmt(1, 1, 8000, 16, 24) + data)).samples.size(), 1u);
    // A later data chunk replaces the earlier one and is not appended to it: the samples 1 and 2
    // are gone.
    const WavAudio second = read(riff(fmt(1, 1, 8000, 16) + chunk("data", le16(1) + le16(2)) + data));
    EXPECT_EQ(second.samples, std::vector<float>{0.5f});
    // An empty chunk replaces the earlier data too, and the file then counts as having none.
    EXPECT_EQ(error_of(riff(fmt(1, 1, 8000, 16) + data + chunk("data", ""))), "incomplete WAV file");
    // Stereo with 6 data bytes: 3 samples, not checked against the channel count.
    EXPECT_EQ(read(riff(fmt(1, 2, 8000, 16) + chunk("data", std::string(6, '\0')))).samples.size(), 3u);
}

TEST(WavReader, pcm24_and_float32_decode_exactly) {
    // The bytes are little-endian and signed: 00 00 80 is -8388608 and ff ff 7f is 8388607. The
    // length 6 has to be given, as a string built from the bare literal would end at its first
    // zero byte.
    const WavAudio pcm24 = read(riff(fmt(1, 1, 8000, 24) + chunk("data", std::string("\x00\x00\x80\xff\xff\x7f", 6))));
    EXPECT_EQ(pcm24.samples, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
    // PCM24 is stricter than the other encodings: 7 bytes are two samples and one byte over, which
    // is an error, while the float32 case below drops the 3 bytes after its second sample.
    EXPECT_EQ(error_of(riff(fmt(1, 1, 8000, 24) + chunk("data", std::string(7, '\0')))),
              "malformed PCM24 WAV data chunk");

    const float values[2] = {0.25f, 3.5f};
    // Copies the floats in the machine's own byte order, which matches the WAV format on a
    // little-endian host.
    std::string bytes(reinterpret_cast<const char*>(values), sizeof(values));
    const WavAudio float32 = read(riff(fmt(3, 1, 48000, 32) + chunk("data", bytes + "xyz")));
    EXPECT_EQ(float32.samples, (std::vector<float>{0.25f, 3.5f}));
    // Found by the WAV fuzzer: a float chunk shorter than one sample copied into a null buffer.
    EXPECT_TRUE(read(riff(fmt(3, 1, 48000, 32) + chunk("data", "x"))).samples.empty());
}

TEST(WavReader, the_extensible_format_reads_as_the_format_its_sub_format_names) {
    // As sox and ffmpeg write 24-bit, multi-channel and high-rate files.
    const std::string pcm24 = std::string("\x00\x00\x80\xff\xff\x7f", 6);
    // The six bytes make one frame: the first 24-bit sample for one channel, the second for the
    // other.
    const WavAudio stereo24 = read(riff(extensible_fmt(1, 2, 48000, 24) + chunk("data", pcm24)));
    EXPECT_EQ(stereo24.channels, 2);
    EXPECT_EQ(stereo24.sample_rate, 48000);
    EXPECT_EQ(stereo24.samples, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));
    EXPECT_EQ(read(riff(extensible_fmt(1, 1, 96000, 16) + chunk("data", le16(0x4000)))).samples,
              std::vector<float>{0.5f});
    const float values[2] = {0.25f, -3.5f};
    const std::string floats(reinterpret_cast<const char*>(values), sizeof(values));
    EXPECT_EQ(read(riff(extensible_fmt(3, 1, 16000, 32) + chunk("data", floats))).samples,
              (std::vector<float>{0.25f, -3.5f}));
    // Bytes after the extension are passed over, like those of any longer format chunk.
    const std::string longer = "fmt " + le32(42) + extensible_fmt(1, 1, 8000, 16).substr(8) + "xy";
    EXPECT_EQ(read(riff(longer + chunk("data", le16(0x4000)))).samples, std::vector<float>{0.5f});

    const std::string data = chunk("data", le16(1) + le16(2));
    // Each row puts readable data behind a format that must be refused. A sub-format code of 1 is
    // not enough: the bit depth has to be supported and the GUID tail has to be the standard one.
    // In the last row the 24 bytes kept are 16 plain ones, 2 of length, 2 of valid bits and 4 of
    // channel mask, so the chunk stops just before the code.
    const std::pair<std::string, std::string> refused[] = {
        {riff(extensible_fmt(6, 1, 8000, 8) + data), "A-law"},
        {riff(extensible_fmt(1, 1, 8000, 32) + data), "32-bit integer PCM"},
        {riff(extensible_fmt(1, 1, 8000, 16, std::string(14, '\x01')) + data), "a sub-format of another family"},
        {riff("fmt " + le32(24) + extensible_fmt(1, 1, 8000, 16).substr(8, 24) + data), "an extension cut short"},
    };
    for (const auto& [bytes, what] : refused) {
        EXPECT_EQ(error_of(bytes), "unsupported WAV encoding (need PCM16, PCM24, or float32)") << what;
    }
}

TEST(WavReader, malformed_files_fail_with_their_messages) {
    const std::string data = chunk("data", le16(1));
    // The message depends on where the bytes run out. An id cut to "da" just ends the walk,
    // leaving a file without data, but a size cut short after a whole id is a scalar error. "RIFF"
    // alone fails on the WAVE tag, not on its absent size. In the row with the seven-byte LIST,
    // the d of "data" is taken for the pad, "ata" and the byte 02 for an id, and 0x01000000 for a
    // size, which leads past the end. The rate 0x80000000 is one more than a signed 32-bit integer
    // can hold.
    const std::pair<std::string, std::string> cases[] = {
        {"RIFX" + le32(4) + "WAVE", "invalid WAV RIFF header"},
        {"RF64" + le32(4) + "WAVE", "invalid WAV RIFF header"},
        {"RIF", "invalid WAV RIFF header"},
        {"RIFF", "invalid WAV WAVE header"},
        {"RIFF" + le32(4) + "WAVX", "invalid WAV WAVE header"},
        {riff(fmt(1, 1, 8000, 32) + data), "unsupported WAV encoding (need PCM16, PCM24, or float32)"},
        {riff(fmt(1, 1, 8000, 8) + data), "unsupported WAV encoding (need PCM16, PCM24, or float32)"},
        {riff(fmt(0xfffe, 1, 8000, 16) + data), "unsupported WAV encoding (need PCM16, PCM24, or float32)"},
        {riff(fmt(1, 1, 8000, 16)), "incomplete WAV file"},
        {riff(data), "incomplete WAV file"},
        {riff(fmt(1, 0, 8000, 16) + data), "incomplete WAV file"},
        {riff(fmt(1, 1, 8000, 16) + "data" + le32(100) + "ab"), "failed to read WAV data chunk"},
        {riff(fmt(1, 1, 8000, 16) + "da"), "incomplete WAV file"},
        {riff(fmt(1, 1, 8000, 16) + "data" + le16(2)), "failed to read WAV scalar"},
        {riff("fmt " + le32(16) + le16(1)), "failed to read WAV scalar"},
        // A chunk that declares more than follows ends the walk at the next read, as a file's end does.
        {riff(fmt(1, 1, 8000, 16) + "LIST" + le32(0xfffffff0) + "x" + data), "incomplete WAV file"},
        {riff("fmt " + le32(40) + fmt(1, 1, 8000, 16).substr(8) + data), "incomplete WAV file"},
        // A missing pad byte after an odd-sized last chunk ends the walk like the end of any chunk.
        {riff(fmt(1, 1, 8000, 16) + "LIST" + le32(3) + "abc"), "incomplete WAV file"},
        // Before the data, the walk takes the next chunk's first byte for the pad and loses its way.
        {riff(fmt(1, 1, 8000, 16) + "LIST" + le32(7) + "INFOabc" + data), "incomplete WAV file"},
        {riff(fmt(1, 1, 0x80000000u, 16) + data), "WAV sample rate out of range"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(error_of(bytes), message) << bytes.size();
    }
    // A 16-bit data chunk too short for one sample gives no samples, without an error.
    EXPECT_TRUE(read(riff(fmt(1, 1, 8000, 16) + chunk("data", "x"))).samples.empty());
}

TEST(WavReader, files_are_read_and_a_missing_file_names_its_path) {
    const engine::testing::TempFolder folder;
    const std::filesystem::path path =
        folder.write("input.wav", riff(fmt(1, 1, 22050, 16) + chunk("data", le16(0x4000))));
    EXPECT_EQ(read_wav_file(path).sample_rate, 22050);
    std::filesystem::remove(path);
    try {
        read_wav_file(path);
        // By default FAIL records the failure and returns without throwing, so the handler below
        // does not swallow it.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "could not open WAV input: " + path.string());
    }
    std::istringstream failed;
    // A stream that has failed before the first read must raise an error and not pass for an empty
    // recording.
    failed.setstate(std::ios::failbit);
    EXPECT_THROW(read_wav_stream(failed), std::runtime_error);
}

TEST(WavReader, a_complete_recording_with_a_cut_last_chunk_reads_alike_from_a_file_and_from_memory) {
    // The samples are 16384 and 8192, so 0.5 and 0.25. This chunk is whole and the cut comes after
    // it; a data chunk that is itself cut short is an error, as the table of malformed files
    // shows.
    const std::string data = chunk("data", le16(0x4000) + le16(0x2000));
    // Cut recordings end so: a last chunk that declares 1000 bytes, of which 7 follow.
    const std::string bytes = riff(fmt(1, 1, 16000, 16) + data + "LIST" + le32(1000) + "INFOabc");
    const engine::testing::TempFolder folder;
    const WavAudio from_file = read_wav_file(folder.write("cut.wav", bytes));
    const WavAudio from_memory = read(bytes);
    EXPECT_EQ(from_file.samples, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(from_memory.samples, from_file.samples);
    EXPECT_EQ(from_memory.sample_rate, 16000);
}

TEST(WavReader, memory_streams_seek_where_file_streams_do) {
    const char block[4] = {1, 2, 3, 4};
    const engine::testing::TempFolder folder;
    std::ifstream file(folder.write("block", std::string_view(block, sizeof(block))), std::ios::binary);
    ReadOnlyMemoryStreamBuffer buffer(block, sizeof(block));
    std::istream memory(&buffer);
    // (seek offset, from where): the position, or -1 for a refused seek, and the byte read there (-1: none).
    const std::pair<std::streamoff, std::ios::seekdir> seeks[] = {
        {4, std::ios::beg},  {5, std::ios::beg},  {1000, std::ios::cur}, {-1, std::ios::beg},
        {2, std::ios::beg},  {-1, std::ios::cur}, {-1, std::ios::end},   {7, std::ios::end},
        {-3, std::ios::cur}, {0, std::ios::beg},  {-8, std::ios::end},   {6, std::ios::cur},
    };
    // The order of the rows matters, since the position carries over from one to the next. {2,
    // beg} reads the byte 3 and leaves the position at 3, so {-1, cur} after it lands on 2 again.
    // {1000, cur} starts from 5, already beyond the end, and reaches 1005 without being refused.
    for (const auto& [offset, direction] : seeks) {
        // Filled with two entries per stream, the file's first: 0 and 1 are the file's position
        // and byte, 2 and 3 those of the memory stream.
        std::vector<long long> seen;
        for (std::istream* input : {static_cast<std::istream*>(&file), &memory}) {
            // The row before may have read at the end or had its seek refused, and both set
            // failbit. seekg does nothing on a failed stream, so the state is cleared first; the
            // position stays.
            input->clear();
            input->seekg(offset, direction);
            const bool moved = !input->fail();
            seen.push_back(moved ? static_cast<long long>(input->tellg()) : -1);
            seen.push_back(moved ? input->get() : -1);
        }
        EXPECT_EQ(seen[2], seen[0]) << offset << " from " << direction;
        EXPECT_EQ(seen[3], seen[1]) << offset << " from " << direction;
    }
}

}  // namespace
}  // namespace engine::audio
