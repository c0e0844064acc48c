/*
 * Checks the encoders that turn audio and timings into response bytes, and the base64 decoder for
 * incoming payloads. Samples become 16-bit little-endian PCM, which the WAV encoder puts behind a
 * 44-byte header. Bad input is refused with an exact message, while numbers that JSON cannot
 * express are written as null.
 */
#include "app/output_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/io/json_writer.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::io::json::general_number_text;
using engine::runtime::AudioBuffer;
using engine::testing::thrown_message;

TEST(OutputFormats, base64_round_trips_and_rejects_malformed_payloads) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // The data URI prefix is dropped and the line break inside the payload is skipped: "Zm9v"
    // gives "foo" and "YmE=" gives "ba".
    const auto decoded = decode_base64_payload("data:audio/wav;base64,Zm9v\r\nYmE=");
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "fooba");
    EXPECT_TRUE(decode_base64_payload("").empty());
    // A data URI needs its base64 marker. Five characters leave one over after the first quartet,
    // and "-" belongs to the URL-safe alphabet, which is not accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"data:", "malformed base64 data URI"},
        {"data:text/plain,Zm9v", "malformed base64 data URI"},
        {"Zg=a", "malformed base64 payload: data after padding"},
        {"Zg===", "malformed base64 payload: excess padding"},
        {"Zm9vY", "malformed base64 payload: truncated quartet"},
        {"Zm-v", "malformed base64 payload: invalid character"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(thrown_message([&] { decode_base64_payload(text); }), message) << text;
    }
}

TEST(OutputFormats, samples_are_clamped_rounded_half_to_even_and_nan_is_full_scale) {
    const AudioBuffer audio{16000, 1, {1.5f, -1.0f, -2.0f, 0.5f, 0.0f, std::numeric_limits<float>::quiet_NaN()}};
    const std::string pcm = audio_to_pcm16le(audio);
    ASSERT_EQ(pcm.size(), 12u);
    // The scale is 32767 on both sides, so -1.0 and the clamped -2.0 give -32767, not -32768. 0.5
    // scales to 16383.5, a tie that goes to the even 16384.
    const int16_t expected[] = {32767, -32767, -32767, 16384, 0, 32767};
    for (int i = 0; i < 6; ++i) {
        // The low byte comes first. The casts to uint8_t stop a byte such as 0xff from being
        // sign-extended, which would overwrite the high byte when the two are joined.
        const auto value =
            static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));
        EXPECT_EQ(value, expected[i]) << i;
    }
}

TEST(OutputFormats, wav_header_of_empty_audio_and_audio_checks) {
    const std::string wav = encode_wav_pcm16(AudioBuffer{24000, 1, {}});
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes, so a bare header of 44 bytes states 36.
    EXPECT_EQ(static_cast<uint8_t>(wav[4]), 36);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(thrown_message([] {
                  encode_wav_pcm16(AudioBuffer{0, 1, {}});
              }),
              "audio output sample rate must be positive");
    EXPECT_EQ(thrown_message([] {
                  encode_wav_pcm16(AudioBuffer{16000, 0, {}});
              }),
              "audio output channel count must be positive");
    EXPECT_EQ(thrown_message([] {
                  audio_to_pcm16le(AudioBuffer{16000, 2, {0, 0, 0}});
              }),
              "audio output sample count must be divisible by channel count");
}

TEST(OutputFormats, timing_numbers_use_six_significant_digits_and_never_print_non_finite_values) {
    const AudioBuffer second{24000, 1, std::vector<float>(24000)};
    EXPECT_EQ(timing_json(500.0, second), R"({"wall_ms":500,"audio_duration_ms":1000,"rtf":0.5})");
    // Empty audio has a duration of 0, and the factor is given as 0 instead of the result of
    // dividing by it.
    EXPECT_EQ(timing_json(1234.5678, AudioBuffer{24000, 1, {}}),
              R"({"wall_ms":1234.57,"audio_duration_ms":0,"rtf":0})");
    // 1500000 has seven digits before the point, more than the six that are kept, so it is printed
    // with an exponent.
    EXPECT_EQ(ttft_json(1.5e6), R"({"ttft_ms":1.5e+06})");
    EXPECT_EQ(ttft_json(0.00001234), R"({"ttft_ms":1.234e-05})");
    EXPECT_EQ(ttft_json(std::nan("")), R"({"ttft_ms":null})");
    EXPECT_EQ(general_number_text(-std::numeric_limits<double>::infinity()), "null");
}

}  // namespace
}  // namespace quorvel::server
