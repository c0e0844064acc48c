// WAV recordings read by frames: every range a source hands out equals those samples of the whole
// decoded file, from a file and from memory; what opening refuses, and when.
#include "engine/audio/wav_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio/wav_reader.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::audio {
namespace {

using engine::testing::thrown_message;

// wav_reader_test.cpp has helpers of the same names; the unnamed namespace keeps the two sets
// apart if both files are linked into one program.
std::string le16(uint32_t value) {
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}
std::string le32(uint32_t value) {
    return le16(value & 0xffff) + le16(value >> 16);
}

// A WAV of `data` bytes; `declared` bytes are claimed when given.
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                std::optional<uint32_t> declared = std::nullopt) {
    const std::string fmt = le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                            le16(channels * bits / 8) + le16(bits);
    // The odd-sized LIST and its pad byte push the samples to byte 56: 12 for the RIFF header, 24
    // for the format chunk, 12 for LIST and 8 for the data header. `declared` alters just the size
    // field of the data chunk, while the pad byte follows the real size.
    return "RIFF" + le32(static_cast<uint32_t>(36 + data.size())) + "WAVE" + "fmt " + le32(16) + fmt + "LIST" +
           le32(3) + "odd" + std::string(1, '\0') + "data" +
           le32(declared.value_or(static_cast<uint32_t>(data.size()))) + data + std::string(data.size() % 2, '\0');
}

// Bytes that decode to varied values in every encoding.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 251 is prime, so the bytes take 251 different values before they repeat, and the period
        // is no multiple of a 2- or 3-byte sample. A read that starts at a wrong offset therefore
        // gives other values.
        bytes[i] = static_cast<char>((i * 37 + 11) % 251);
    }
    return bytes;
}

// Works on its own copy. For 3 * 999 = 2997 data bytes wav() has added a pad byte, and that is the
// one taken off.
std::string without_last_byte(std::string bytes) {
    bytes.pop_back();
    return bytes;
}

// The floats keep the machine's byte order, so the result is valid WAV data on a little-endian
// host.
std::string float_data(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

TEST(WavSource, every_range_equals_those_samples_of_the_whole_file) {
    const engine::testing::TempFolder folder;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"pcm16 stereo", wav(1, 2, 16000, 16, pattern(4 * 1000))},
        {"pcm24 mono", wav(1, 1, 44100, 24, pattern(3 * 999))},
        {"float32 three channels", wav(3, 3, 48000, 32, float_data(std::vector<float>(3 * 333, 0.25f)))},
        {"pcm16 with a trailing odd byte", wav(1, 1, 8000, 16, pattern(2 * 500 + 1))},
        // Many writers leave out the pad byte after an odd-sized last chunk.
        {"pcm24 mono without the last pad byte", without_last_byte(wav(1, 1, 44100, 24, pattern(3 * 999)))},
    };
    for (const Case& c : cases) {
        // The reader for whole files serves as the reference, so these tests show that the two
        // agree; the values themselves are checked in wav_reader_test.cpp.
        const WavAudio whole = read_wav_bytes(c.bytes.data(), c.bytes.size());
        const auto channels = static_cast<int64_t>(whole.channels);
        const auto from_memory = open_wav_bytes_source(c.bytes.data(), c.bytes.size());
        const auto from_file = open_wav_file_source(folder.write("input.wav", c.bytes));
        for (const auto& source : {from_memory, from_file}) {
            ASSERT_EQ(source->sample_rate(), whole.sample_rate) << c.what;
            ASSERT_EQ(source->channels(), whole.channels) << c.what;
            ASSERT_EQ(source->frame_count() * channels, static_cast<int64_t>(whole.samples.size())) << c.what;
            // Reused for each range on purpose: a read has to replace what the vector held. After
            // the last three frames, the empty range 100..100 must leave it empty.
            std::vector<float> samples;
            for (const auto& [start, end] : {std::pair<int64_t, int64_t>{0, source->frame_count()},
                                             {7, 8},
                                             {source->frame_count() - 3, source->frame_count()},
                                             {100, 100}}) {
                source->read_frames(start, end, samples);
                // Ranges are half-open and in frames, so both ends are scaled by the channels:
                // frames 7..8 of the stereo case are samples 14 and 15.
                EXPECT_EQ(samples, std::vector<float>(whole.samples.begin() + start * channels,
                                                      whole.samples.begin() + end * channels))
                    << c.what << " " << start << ".." << end;
            }
            // An end one frame past the last is refused, not shortened to what is there.
            EXPECT_EQ(thrown_message([&] { source->read_frames(5, source->frame_count() + 1, samples); }),
                      "audio source range is outside the audio");
        }
    }
}

TEST(WavSource, data_that_is_not_whole_frames_or_claims_more_than_it_holds_is_refused_at_open) {
    // Opening is stricter here than reading a whole file. Six bytes of 16-bit stereo are 3
    // samples, which read_wav_bytes returns as they are, and a single byte gives it an empty
    // result; a source refuses both, since it could not serve them as frames. The row with 1u <<
    // 30 claims a gibibyte but holds 100 bytes, and has to fail at open, not at the first read.
    const std::pair<std::string, std::string> cases[] = {
        {wav(1, 2, 16000, 16, pattern(6)), "WAV data holds 3 samples, not whole frames of 2 channels"},
        {wav(1, 1, 16000, 16, "x"), "WAV data chunk is shorter than one sample"},
        {wav(3, 1, 16000, 32, "xyz"), "WAV data chunk is shorter than one sample"},
        {wav(1, 1, 16000, 16, pattern(100), 1u << 30), "failed to read WAV data chunk"},
        {wav(1, 1, 16000, 24, pattern(7)), "malformed PCM24 WAV data chunk"},
        {wav(1, 1, 16000, 8, pattern(8)), "unsupported WAV encoding (need PCM16, PCM24, or float32)"},
    };
    const engine::testing::TempFolder folder;
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(thrown_message([&] { open_wav_bytes_source(bytes.data(), bytes.size()); }), message);
        const std::filesystem::path path = folder.write("input.wav", bytes);
        EXPECT_EQ(thrown_message([&] { open_wav_file_source(path); }), message);
    }
}

TEST(WavSource, only_regular_files_are_opened_and_a_nul_byte_is_not_a_path_end) {
    const engine::testing::TempFolder folder;
    const std::filesystem::path good = folder.write("good.wav", wav(1, 1, 16000, 16, pattern(64)));
    const std::filesystem::path fifo = folder / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer: it must be refused without being opened.
    EXPECT_EQ(thrown_message([&] { open_wav_file_source(fifo); }), "WAV input is not a regular file: " + fifo.string());
    EXPECT_EQ(thrown_message([&] { read_wav_file(fifo); }), "WAV input is not a regular file: " + fifo.string());
    // A directory gets the same answer as the FIFO, as neither is a regular file.
    EXPECT_EQ(thrown_message([&] { open_wav_file_source(folder.path()); }),
              "WAV input is not a regular file: " + folder.path().string());
    // A C call would end the path at the NUL and open good.wav, which exists, so the refusal has
    // to come from a check of the full string. The NUL is added by count because a literal "\0"
    // would convert to an empty string.
    const std::string with_nul = good.string() + std::string(1, '\0') + ".mp3";
    EXPECT_EQ(thrown_message([&] { open_wav_file_source(with_nul); }), "WAV input path holds a NUL byte");
    EXPECT_EQ(thrown_message([&] { open_wav_file_source(folder / "missing.wav"); }),
              "could not open WAV input: " + (folder / "missing.wav").string());
}

TEST(WavSource, a_file_cut_short_after_opening_fails_the_read_not_the_process) {
    const engine::testing::TempFolder folder;
    const std::filesystem::path path = folder.write("input.wav", wav(1, 1, 16000, 16, pattern(2000)));
    const auto source = open_wav_file_source(path);
    // The samples start at byte 56, so 100 bytes keep 44 of the 2000 data bytes, or 22 of 1000
    // frames.
    std::filesystem::resize_file(path, 100);
    std::vector<float> samples;
    // The source was opened on the full file, and the range asked for now reaches past what is
    // left. The read must throw, and not return the 22 remaining frames as if they were the whole.
    EXPECT_EQ(thrown_message([&] { source->read_frames(0, source->frame_count(), samples); }),
              "failed to read WAV data chunk");
}

}  // namespace
}  // namespace engine::audio
