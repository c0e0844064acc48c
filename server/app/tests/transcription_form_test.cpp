/*
 * Checks the reading of a multipart transcription upload, and above all the early look at a body
 * that has not fully arrived. The helpers assemble bodies part by part, finished or cut off inside
 * a part. The first test compares the answer for each possible start of a body with the answer for
 * the whole, and the second covers the busy_timeout_ms field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/transcription_request.h"
#include "engine/runtime/request_refusal.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::testing::thrown_message;

constexpr std::string_view kBoundary = "formBoundary42";
const std::string kMp3Refusal =
    "only WAV audio uploads are currently supported for transcription; MP3 support is planned";
const std::string kNotWavRefusal = "only WAV audio is accepted; this is not a WAV file";

// Leaves the part open: the data is the end of the text, with no line break after it, as in a body
// that stops in the middle of a part. An empty filename writes no filename attribute, as for a
// plain field.
std::string part(std::string_view name, std::string_view filename, std::string_view data) {
    std::string text =
        "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (!filename.empty()) {
        text += "; filename=\"" + std::string(filename) + "\"";
    }
    return text + "\r\n\r\n" + std::string(data);
}

// The line break added here belongs to the delimiter, not to the data; the next "--" boundary must
// follow it.
std::string ended(std::string_view name, std::string_view filename, std::string_view data) {
    return part(name, filename, data) + "\r\n";
}

std::string closing() {
    return "--" + std::string(kBoundary) + "--\r\n";
}

// What the form handler tells the whole body: the refusal its walk over the form meets, or "no error".
std::string whole_body_refusal(std::string_view body) {
    const MultipartBody parsed = parse_multipart_body(body, kBoundary);
    return thrown_message<engine::runtime::RequestRefusal>(
        [&] { return read_transcription_form(parsed.parts, parsed.unterminated); });
}

TEST(UploadForm, a_look_at_any_start_of_a_body_refuses_it_only_as_the_whole_body_is_refused) {
    // The explicit lengths 14 and 16 keep the zero bytes in the literals. The samples need only
    // begin like their formats, as nothing here decodes the audio.
    const std::string mp3 = std::string("ID3\x04\0\0\0\0\0\0\xff\xfb\x90\x64", 14) + std::string(120, '\0');
    const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(60, '\x01');
    // Sent as notes.mp3 this text must get the refusal for non-WAV data, which shows that the
    // content decides and not the filename.
    const std::string text = "Remember to buy milk and call the bank before noon.";
    const std::string model = ended("model", "", "stt");
    // (what, body, what the whole body is told, whether a start shorter than the body already shows it)
    const struct {
        const char* what;
        std::string body;
        std::string refusal;
        bool refused_from_a_start;
    } cases[] = {
        {"an MP3 part", model + ended("file", "x.mp3", mp3) + closing(), kMp3Refusal, true},
        {"text named .mp3", model + ended("file", "notes.mp3", text) + closing(), kNotWavRefusal, true},
        {"a WAV part, then an MP3 part that never ends",
         model + ended("file", "a.wav", wav) + part("file", "b.mp3", mp3), kMp3Refusal, true},
        {"a WAV part, then a text part that never ends",
         model + ended("file", "a.wav", wav) + part("file", "b.wav", text), kNotWavRefusal, true},
        {"a text part, then a WAV part", model + ended("file", "b.wav", text) + ended("file", "a.wav", wav) + closing(),
         kNotWavRefusal, true},
        {"a stream field that cannot be read, then an MP3 part",
         ended("stream", "", "maybe") + ended("file", "x.mp3", mp3) + closing(),
         "multipart transcription stream field must be true or false", true},
        {"a WAV part, then a WAV part that never ends",
         model + ended("file", "a.wav", wav) + part("file", "b.wav", wav), "no error", false},
        // Four bytes are too few to tell MP3 by, and no start of the body holds more.
        {"a WAV part, then four bytes of an MP3 part that never ends",
         model + ended("file", "a.wav", wav) + part("file", "b.mp3", mp3.substr(0, 4)), kNotWavRefusal, false},
    };
    for (const auto& [what, body, refusal, refused_from_a_start] : cases) {
        // Settled first, because the loop measures each start against this refusal.
        ASSERT_EQ(whole_body_refusal(body), refusal) << what;
        bool refused_early = false;
        for (std::size_t size = 0; size <= body.size(); ++size) {
            const std::optional<std::string> early = upload_refusal_from_start(body.substr(0, size), kBoundary);
            // An empty answer means undecided and passes. A refusal must be the very text the
            // whole body gets; in the case that expects "no error" a refusal of a start therefore
            // fails.
            EXPECT_EQ(early.value_or(refusal), refusal) << what << ", the first " << size << " bytes";
            // The loop also tries the full body, which must not count as early.
            refused_early = refused_early || (early && size < body.size());
        }
        // Without this check a function that never refused anything would pass the loop.
        EXPECT_EQ(refused_early, refused_from_a_start) << what;
    }
}

TEST(UploadForm, the_busy_timeout_field_is_a_whole_non_negative_integer) {
    // The whole field must be the number, so blanks, exponents and trailing letters are refused.
    // -1 is an integer and reaches the range check with its own message, while 99999999999 is too
    // large for a 32-bit integer and gets the integer message.
    const std::pair<std::string_view, std::string> cases[] = {
        {"0", "no error"},
        {"1500", "no error"},
        {"-1", "busy_timeout_ms must be >= 0 (0 means no client-side bound)"},
        {"1e9", "multipart busy_timeout_ms field must be an integer"},
        {"1abc", "multipart busy_timeout_ms field must be an integer"},
        {"1.9", "multipart busy_timeout_ms field must be an integer"},
        {" 1", "multipart busy_timeout_ms field must be an integer"},
        {"1 ", "multipart busy_timeout_ms field must be an integer"},
        {"", "multipart busy_timeout_ms field must be an integer"},
        {"99999999999", "multipart busy_timeout_ms field must be an integer"},
    };
    for (const auto& [field, refusal] : cases) {
        EXPECT_EQ(whole_body_refusal(ended("busy_timeout_ms", "", field) + closing()), refusal) << field;
    }
    // Acceptance alone does not show that the value arrives, so the field is read back as 1500.
    const std::string body = ended("busy_timeout_ms", "", "1500") + closing();
    const MultipartBody parsed = parse_multipart_body(body, kBoundary);
    EXPECT_EQ(read_transcription_form(parsed.parts, parsed.unterminated).busy_timeout_ms, 1500);
}

}  // namespace
}  // namespace quorvel::server
