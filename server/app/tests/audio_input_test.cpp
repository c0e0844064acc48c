/*
 * Checks the audio input code from raw bytes to float samples or an error message. The first tests
 * feed make_pcm_chunk_stream from in-memory streams and call read until it reports the end; the
 * later ones build small WAV files byte by byte and pass them to the loading, opening and
 * format-sniffing functions. Errors are compared by their full text, so rewording a message breaks
 * a test here. Where the exception type matters, thrown_message is given RequestRefusal as well.
 */
#include "app/audio_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::app {
namespace {

using engine::testing::thrown_message;

// Writes each value low byte first, whatever the byte order of the host: 16384 is 0x4000 and
// becomes the bytes 00 40. Negative values keep their two's complement bits, so -32768 becomes 00
// 80.
std::string s16(std::initializer_list<int16_t> values) {
    std::string bytes;
    for (int16_t value : values) {
        bytes += static_cast<char>(value & 0xff);
        bytes += static_cast<char>((value >> 8) & 0xff);
    }
    return bytes;
}

TEST(PcmChunkStream, whole_frames_are_delivered_and_a_partial_frame_is_dropped) {
    // A stereo frame of 16-bit samples takes 4 bytes, so the 10 bytes hold two whole frames and 2
    // bytes left over.
    std::istringstream input(s16({16384, -32768, 1, 2}) + "\x01\x02");  // 10 bytes, stereo
    AudioChunkStream stream = make_pcm_chunk_stream(input, {16000, 2}, PcmSampleFormat::s16le);
    EXPECT_EQ(stream.format.sample_rate, 16000);
    EXPECT_EQ(stream.format.channels, 2);
    std::vector<float> samples;
    EXPECT_TRUE(stream.read(4, samples));
    // Samples are divided by 32768, which maps 16384 to 0.5 and -32768 to exactly -1.
    EXPECT_EQ(samples, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768.0f, 2.0f / 32768.0f}));
    // The leftover bytes give no samples and no error. The end also clears the vector, so a caller
    // cannot take the previous chunk for new data, and a further read reports the end again.
    EXPECT_FALSE(stream.read(4, samples));
    EXPECT_TRUE(samples.empty());
    EXPECT_FALSE(stream.read(4, samples));
}

// The first read is filled exactly by the 8 bytes and still returns true; the end shows only on
// the next call. The value -2.0 also proves that float samples outside -1 to 1 are passed on
// without clamping.
TEST(PcmChunkStream, a_float_stream_ending_on_a_request_boundary_ends_on_the_next_read) {
    const float values[2] = {0.25f, -2.0f};
    std::istringstream input(std::string(reinterpret_cast<const char*>(values), sizeof(values)));
    AudioChunkStream stream = make_pcm_chunk_stream(input, {48000, 1}, PcmSampleFormat::f32le);
    std::vector<float> samples;
    EXPECT_TRUE(stream.read(2, samples));
    EXPECT_EQ(samples, (std::vector<float>{0.25f, -2.0f}));
    EXPECT_FALSE(stream.read(2, samples));
    EXPECT_TRUE(samples.empty());
}

// Each input stops short of one frame: 3 of 4 bytes for mono float, 7 of 8 for stereo float, 1 of
// 2 for mono 16-bit, 3 of 4 for stereo 16-bit, and no bytes in the last case.
TEST(PcmChunkStream, a_stream_shorter_than_one_frame_ends_with_no_samples) {
    const std::tuple<std::string, int32_t, PcmSampleFormat> cases[] = {
        {"abc", 1, PcmSampleFormat::f32le}, {"abcdefg", 2, PcmSampleFormat::f32le}, {"a", 1, PcmSampleFormat::s16le},
        {"abc", 2, PcmSampleFormat::s16le}, {"", 1, PcmSampleFormat::f32le},
    };
    for (const auto& [bytes, channels, sample_format] : cases) {
        std::istringstream input(bytes);
        AudioChunkStream stream = make_pcm_chunk_stream(input, {16000, channels}, sample_format);
        std::vector<float> samples;  // never allocated: its data() is null
        EXPECT_FALSE(stream.read(4, samples)) << bytes;
        EXPECT_TRUE(samples.empty()) << bytes;
    }
}

// One bad sample between two good ones refuses the whole read. The type is checked too, so that
// the failure counts as a refusal of the request and not as a general runtime error.
TEST(PcmChunkStream, a_float_sample_that_is_not_a_finite_number_is_refused) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const float values[3] = {0.25f, bad, 0.5f};
        std::istringstream input(std::string(reinterpret_cast<const char*>(values), sizeof(values)));
        AudioChunkStream stream = make_pcm_chunk_stream(input, {16000, 1}, PcmSampleFormat::f32le);
        std::vector<float> samples;
        EXPECT_EQ(thrown_message<engine::runtime::RequestRefusal>([&] { return stream.read(3, samples); }),
                  "raw PCM holds samples that are not finite numbers");
    }
}

TEST(PcmChunkStream, formats_and_requests_are_checked) {
    EXPECT_EQ(parse_pcm_sample_format("s16le"), PcmSampleFormat::s16le);
    EXPECT_EQ(parse_pcm_sample_format("f32le"), PcmSampleFormat::f32le);
    // Names must match exactly: upper case, a shortened name, an empty one and a trailing blank
    // are all refused, and the message quotes the text as given.
    for (const char* text : {"S16LE", "s16", "", "f32le "}) {
        EXPECT_EQ(thrown_message([&] { parse_pcm_sample_format(text); }),
                  "unsupported raw PCM sample format '" + std::string(text) + "' (expected s16le or f32le)");
    }
    std::istringstream input("abcd");
    // The rate and the channel count are zeroed one at a time, so each check is proven by itself.
    // The error comes when the stream is made, before a read.
    for (AudioStreamFormat format : {AudioStreamFormat{0, 1}, AudioStreamFormat{16000, 0}}) {
        EXPECT_EQ(thrown_message([&] { make_pcm_chunk_stream(input, format, PcmSampleFormat::s16le); }),
                  "raw PCM input requires a positive sample rate and channel count");
    }
    AudioChunkStream stream = make_pcm_chunk_stream(input, {16000, 1}, PcmSampleFormat::s16le);
    std::vector<float> samples;
    // A count of zero throws instead of returning false, which a caller would take for the end of
    // the stream.
    EXPECT_EQ(thrown_message([&] { stream.read(0, samples); }), "raw PCM read requires a positive sample count");
}

// The buffer throws on the first attempt to fetch bytes, standing for a source that fails in the
// middle of a read.
TEST(PcmChunkStream, errors_of_the_input_stream_pass_through_unchanged) {
    class FailingBuffer : public std::streambuf {
    protected:
        int_type underflow() override { throw std::runtime_error("live request body exceeded its maximum size"); }
    } buffer;
    std::istream input(&buffer);
    // Without this mask the istream would catch the buffer's exception and merely set badbit, and
    // the message would be lost. With badbit in the mask it rethrows the original exception.
    input.exceptions(std::ios::badbit);
    AudioChunkStream stream = make_pcm_chunk_stream(input, {16000, 1}, PcmSampleFormat::s16le);
    std::vector<float> samples;
    EXPECT_EQ(thrown_message([&] { stream.read(8, samples); }), "live request body exceeded its maximum size");
}

TEST(AudioInput, wav_bytes_become_an_audio_buffer) {
    std::string wav = "RIFF" + std::string(4, '\0') + "WAVE";
    // The explicit lengths are needed because the literals contain zero bytes; built from a plain
    // C string, the chunk would end at the first of them.
    wav += std::string("fmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 24);
    wav += std::string("data\x02\0\0\0", 8) + s16({-16384});
    const engine::runtime::AudioBuffer audio = server::load_audio_bytes(wav.data(), wav.size());
    EXPECT_EQ(audio.sample_rate, 16000);
    EXPECT_EQ(audio.channels, 1);
    // -16384 / 32768 is -0.5, the same scale as for raw PCM.
    EXPECT_EQ(audio.samples, std::vector<float>{-0.5f});
    EXPECT_EQ(thrown_message([] { server::load_audio_file("/nonexistent/x.wav"); }),
              "could not open WAV input: /nonexistent/x.wav");
}

TEST(AudioInput, float_wav_samples_that_are_not_finite_are_refused) {
    // Builds a mono file of two float samples, a good one followed by the value under test.
    const auto float_wav = [](float value) {
        std::string wav = "RIFF" + std::string(4, '\0') + "WAVE";
        wav += std::string("fmt \x10\0\0\0\x03\0\x01\0\xc0\x5d\0\0\0\x77\x01\0\x04\0\x20\0", 24);
        const float samples[2] = {0.25f, value};
        return wav + std::string("data\x08\0\0\0", 8) + std::string(reinterpret_cast<const char*>(samples), 8);
    };
    // The 52 bytes are 12 for the RIFF header, 24 for the format chunk, 8 for the data header and
    // 8 for the two floats. This finite case shows that the refusals below come from the value and
    // not from the layout.
    EXPECT_EQ(server::load_audio_bytes(float_wav(-1.0f).data(), 52).samples, (std::vector<float>{0.25f, -1.0f}));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        const std::string wav = float_wav(bad);
        EXPECT_EQ(
            thrown_message<engine::runtime::RequestRefusal>([&] { server::load_audio_bytes(wav.data(), wav.size()); }),
            "WAV holds samples that are not finite numbers");
    }
}

// Builds a complete 16-bit PCM file around the given data bytes. The 36 in the RIFF size covers
// "WAVE" (4), the format chunk (24) and the data header (8). Data of odd length gets a padding
// byte, as RIFF chunks are aligned to two bytes, while the data size keeps the unpadded length;
// this lets a test declare a chunk of one byte.
std::string s16_wav(int32_t rate, int32_t channels, const std::string& data) {
    const auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
    };
    const auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    return "RIFF" + le32(static_cast<uint32_t>(36 + data.size())) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16(static_cast<uint32_t>(channels)) + le32(static_cast<uint32_t>(rate)) +
           le32(static_cast<uint32_t>(rate * channels * 2)) + le16(static_cast<uint32_t>(channels * 2)) + le16(16) +
           "data" + le32(static_cast<uint32_t>(data.size())) + data + std::string(data.size() % 2, '\0');
}

TEST(AudioInput, a_recording_is_checked_from_its_header_before_any_sample_is_decoded) {
    // Two seconds at 8 kHz, mono.
    const std::string two_seconds = s16_wav(8000, 1, std::string(32000, '\x01'));
    // 32000 bytes are 16000 samples, or 2 s at 8000 Hz. A recording exactly as long as the limit
    // is accepted.
    const auto source = server::open_audio_bytes(two_seconds.data(), two_seconds.size(), {2});
    EXPECT_EQ(source->frame_count(), 16000);
    // With a limit of 0 the same two seconds are accepted, so zero does not mean that no audio is
    // allowed.
    EXPECT_EQ(server::open_audio_bytes(two_seconds.data(), two_seconds.size(), {0})->sample_rate(), 8000);
    // All cases run with a limit of 1 s. The length in the message is rounded up to hundredths:
    // 16002 bytes are 8001 samples or 1.000125 s, shown as 1.01, so a refused recording is never
    // reported as lasting just 1 s. In the same way 1.225 s becomes 1.23 and 1.999875 s becomes 2,
    // while 1.45 s stays as it is. The remaining cases fail on the layout, the rate or the file
    // type.
    const std::pair<std::string, std::string> cases[] = {
        {two_seconds, "recording lasts 2 s, longer than the server takes (max_audio_duration_sec = 1)"},
        {s16_wav(8000, 1, std::string(16002, '\x01')),
         "recording lasts 1.01 s, longer than the server takes (max_audio_duration_sec = 1)"},
        {s16_wav(8000, 1, std::string(19600, '\x01')),
         "recording lasts 1.23 s, longer than the server takes (max_audio_duration_sec = 1)"},
        {s16_wav(8000, 1, std::string(23200, '\x01')),
         "recording lasts 1.45 s, longer than the server takes (max_audio_duration_sec = 1)"},
        {s16_wav(8000, 1, std::string(31998, '\x01')),
         "recording lasts 2 s, longer than the server takes (max_audio_duration_sec = 1)"},
        {s16_wav(8000, 2, std::string(6, '\x01')), "WAV data holds 3 samples, not whole frames of 2 channels"},
        {s16_wav(8000, 1, "x"), "WAV data chunk is shorter than one sample"},
        {s16_wav(500, 1, std::string(4, '\x01')), "WAV sample rate must be between 1000 and 384000 Hz: 500"},
        {"Dear diary, today I recorded nothing.", "only WAV audio is accepted; this is not a WAV file"},
        {"fLaC" + std::string(40, '\0'), "only WAV audio is accepted; this is FLAC audio"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(thrown_message([&] { server::open_audio_bytes(bytes.data(), bytes.size(), {1}); }), message);
    }
}

// Runs each file through both the in-memory and the file loader, which must refuse it with the
// same type and message. Three samples for two channels, or four for three, leave one sample over
// after the first frame.
TEST(AudioInput, a_loaded_recording_that_is_not_whole_frames_is_refused) {
    const std::tuple<int32_t, std::string, std::string> cases[] = {
        {2, s16({1, 2, 3}), "WAV data holds 3 samples, not whole frames of 2 channels"},
        {3, s16({1, 2, 3, 4}), "WAV data holds 4 samples, not whole frames of 3 channels"},
    };
    const engine::testing::TempFolder folder;
    const std::filesystem::path file = folder / "partial_frame.wav";
    for (const auto& [channels, data, message] : cases) {
        const std::string wav = s16_wav(16000, channels, data);
        EXPECT_EQ(
            thrown_message<engine::runtime::RequestRefusal>([&] { server::load_audio_bytes(wav.data(), wav.size()); }),
            message);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded. Opening it again in the next round replaces the earlier
        // content.
        std::ofstream(file, std::ios::binary) << wav;
        EXPECT_EQ(thrown_message<engine::runtime::RequestRefusal>([&] { server::load_audio_file(file); }), message);
    }
    // A 44-byte header and two 16-bit samples make 48 bytes. The one stereo frame counts as two
    // entries, because samples holds the channels interleaved.
    EXPECT_EQ(server::load_audio_bytes(s16_wav(16000, 2, s16({1, 2})).data(), 48).samples.size(), 2u);
}

// Two set bytes at the start are not enough to be called MP3: the layer, bit-rate, sample-rate and
// version bits must all be valid, which keeps other binary data from being misnamed. Strings with
// zero bytes are given explicit lengths so that they are not cut short.
TEST(AudioInput, only_real_mp3_data_is_called_mp3) {
    const std::pair<std::string, std::string_view> cases[] = {
        {std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10), "MP3"},
        {std::string("\xff\xfb\x90\x64", 4), "MP3"},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
        {std::string("\xff\xf3\x48\xc4", 4), "MP3"},  // MPEG-2 layer III
        {std::string("\xff\xff\xff\xff", 4), ""},     // reserved layer bits
        {std::string("\xff\xfb\xf0\x64", 4), ""},     // bit-rate index 15 is invalid
        {std::string("\xff\xfb\x9c\x64", 4), ""},     // sample-rate index 3 is reserved
        {std::string("\xff\xeb\x90\x64", 4), ""},     // version 01 is reserved
        {std::string("ID3\xff\x00", 5), ""},          // no ID3v2 version that exists
        {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "WAV"},
        {"OggS", "Ogg"},
        {"Hello, this is text.", ""},
    };
    for (const auto& [head, format] : cases) {
        // Prints the head on failure, since the loop would otherwise not show which case broke.
        EXPECT_EQ(server::sniff_audio_format(head), format) << head;
    }
}

}  // namespace
}  // namespace quorvel::app
