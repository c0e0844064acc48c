// The transcription client against a stand-in server on loopback: the request body, answer texts, error
// bodies and transport failures; the transcribe command's temporary files; the base64 decoder.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "supervisor/engine_client.h"
#include "test_support.h"

namespace halvane {
namespace {

// A transcription server on loopback that records what the client sends and answers with the
// current `status` and `answer`. Its constructor sets HALVANE_PORT to its own port, which is how
// the client under test finds it, so a test creates it before the first call. Tests change
// `status` and `answer` between calls, while no request is being served.
class StandIn {
public:
    StandIn() {
        port = halvane::testing::free_loopback_port();
        server.Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
            // The library serves requests on several threads, and the TranscribeTask test sends
            // two at once, so the recording vectors need the lock.
            std::lock_guard guard(lock);
            bodies.push_back(request.body);
            content_types.push_back(request.get_header_value("Content-Type"));
            auto sent = nlohmann::json::parse(request.body, nullptr, false);
            // The permissions are read here, during the request, because the client removes its
            // temporary file before the test could look. A path without a file records other
            // permissions, which tests with invented paths ignore.
            if (sent.is_object() && sent["audio"].is_string()) {
                std::error_code error;
                audio_permissions.push_back(std::filesystem::status(sent["audio"].get<std::string>(), error).permissions());
            }
            response.status = status;
            response.set_content(answer, "application/json");
        });
        EXPECT_TRUE(server.bind_to_port("127.0.0.1", port));
        // Started in the constructor's body, when all members the handler uses already exist.
        thread = std::thread([this] { server.listen_after_bind(); });
        ::setenv("HALVANE_PORT", std::to_string(port).c_str(), 1);
    }
    ~StandIn() {
        // The listening loop ends only on `stop`, so the join has to come second.
        server.stop();
        thread.join();
    }

    httplib::Server server;
    std::thread thread;
    std::uint16_t port = 0;
    std::mutex lock;
    int status = 200;
    std::string answer = R"({"text":"hi"})";
    std::vector<std::string> bodies;
    std::vector<std::string> content_types;
    std::vector<std::filesystem::perms> audio_permissions;  // of the audio file while the request is served
};

// Both alternatives are strings, so they can be told apart by index alone: 0 is the text, 1 the
// error. The "<ok: ...>" form lets a table compare successes and errors as plain strings.
std::string error_of(const std::variant<std::string, std::string>& result) {
    return result.index() == 1 ? std::get<1>(result) : "<ok: " + std::get<0>(result) + ">";
}

TEST(TranscribeWav, sends_path_and_model_and_reads_the_trimmed_text) {
    StandIn stand_in;
    // The trailing U+3000 is the ideographic space, which a trim of ASCII characters alone would
    // leave in place. The single space between the words must stay.
    stand_in.answer = "{\"text\":\"  hello world\\n\\u3000\",\"timing\":{}}";
    auto text = transcribe_wav("/tmp/a \"b\".wav", std::nullopt);
    ASSERT_EQ(text.index(), 0u) << error_of(text);
    EXPECT_EQ(std::get<0>(text), "hello world");
    ASSERT_EQ(transcribe_wav("/x.wav", "").index(), 0u);
    ASSERT_EQ(stand_in.bodies.size(), 2u);
    // A model that is not given is sent as "stt", while an empty one, as in the second body, is
    // sent as it stands. The comparison also fixes the member order and the escaping of quotes.
    EXPECT_EQ(stand_in.bodies[0], R"({"audio":"/tmp/a \"b\".wav","model":"stt"})");
    EXPECT_EQ(stand_in.bodies[1], R"({"audio":"/x.wav","model":""})");
    EXPECT_EQ(stand_in.content_types[0], "application/json");
}

TEST(TranscribeWav, answers_without_text_are_empty_successes_and_bad_answers_are_errors) {
    StandIn stand_in;
    struct Case {
        int status;
        std::string answer;
        std::string expected;  // "<ok: ...>" for a success
    };
    const std::string long_body(1000, 'x');
    // A success status with JSON lacking a string "text" is an empty success, even for an array,
    // and 299 still counts as success. Error bodies are cut, here from 1000 characters to 400; an
    // empty body leaves the text ending in ": ".
    const Case cases[] = {
        {200, R"({"timing":{"ms":3}})", "<ok: >"},
        {200, R"({"text":5})", "<ok: >"},
        {200, R"(["text"])", "<ok: >"},
        {503, long_body, "transcription HTTP 503 Service Unavailable: " + long_body.substr(0, 400)},
        {500, R"({"error":{"message":"no such file"}})",
         R"(transcription HTTP 500 Internal Server Error: {"error":{"message":"no such file"}})"},
        {299, "{}", "<ok: >"},
        {409, "busy", "transcription HTTP 409 Conflict: busy"},
        {413, "", "transcription HTTP 413 Payload Too Large: "},
        {422, "", "transcription HTTP 422 Unprocessable Entity: "},
        {501, "", "transcription HTTP 501 Not Implemented: "},
        {599, "", "transcription HTTP 599 <unknown status code>: "},
    };
    for (const Case& c : cases) {
        stand_in.status = c.status;
        stand_in.answer = c.answer;
        EXPECT_EQ(error_of(transcribe_wav("/a.wav", std::nullopt)), c.expected) << c.status;
    }
    stand_in.status = 200;
    // With status 200 the body must still be JSON, otherwise the result is an error and not an
    // empty text.
    stand_in.answer = "plain words";
    EXPECT_TRUE(error_of(transcribe_wav("/a.wav", std::nullopt)).starts_with("error decoding response body"));
}

TEST(TranscribeWav, a_server_that_is_down_is_a_request_error) {
    ::setenv("HALVANE_PORT", std::to_string(halvane::testing::free_loopback_port()).c_str(), 1);
    // Only the start is compared, as the rest of the text comes from the transport.
    EXPECT_TRUE(error_of(transcribe_wav("/a.wav", std::nullopt)).starts_with("transcription request: "));
}

TEST(TranscribeTask, writes_distinct_temporary_files_and_removes_them) {
    StandIn stand_in;
    auto home = halvane::testing::fresh_test_folder("engine-client");
    ::setenv("HALVANE_HOME", home.c_str(), 1);
    // Sized beforehand, so each thread writes its own element and no lock is needed.
    std::vector<std::variant<nlohmann::ordered_json, std::string>> results(2);
    std::thread first([&] { results[0] = transcribe_task("UklGRg==", "stt"); });
    std::thread second([&] { results[1] = transcribe_task("UklGRg==", std::nullopt); });
    first.join();
    second.join();
    for (const auto& result : results) {
        ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(result)) << std::get<std::string>(result);
        EXPECT_EQ(std::get<nlohmann::ordered_json>(result)["text"], "hi");
    }
    ASSERT_EQ(stand_in.bodies.size(), 2u);
    // A model left out goes out as "stt" too, so the two bodies can differ only in the path of the
    // audio file.
    EXPECT_NE(stand_in.bodies[0], stand_in.bodies[1]);
    EXPECT_TRUE(std::filesystem::is_empty(home / "tmp"));
    // Recordings are the user's voice: only the user may read them, even for a moment.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(home / "tmp").permissions(), perms::owner_all);
    EXPECT_EQ(stand_in.audio_permissions,
              std::vector<perms>(2, perms::owner_read | perms::owner_write));

    // One "=" is missing, so the text is 7 characters long. It is refused before anything is sent:
    // the count of bodies below stays at 2.
    auto refused = transcribe_task("UklGRg=", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_TRUE(std::get<std::string>(refused).starts_with("bad base64 audio: "));
    EXPECT_EQ(stand_in.bodies.size(), 2u);
}

TEST(DecodeAudioB64, accepts_canonical_base64_only) {
    // The cases cover both paddings and none: 4 bytes end in "==", 5 in "=" and 6 need no padding.
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"UklGRg==", "RIFF"}, {"UklGRmE=", "RIFFa"}, {"UklGRmFi", "RIFFab"}};
    for (const auto& [text, bytes] : good) {
        auto decoded = decode_audio_b64(text);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(decoded)) << text;
        auto& data = std::get<std::vector<std::uint8_t>>(decoded);
        EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
    }
    // Wrong or missing padding, a space, a line break and "=" before the end are all refused.
    // "UklGRh==" has the right length, but its "h" sets a bit beyond the fourth byte, where "g"
    // leaves zeros.
    for (const char* bad : {"UklGRg=", "UklGRg", "Ukl GRg==", "UklGRh==", "U=lGRg==", "UklG\nRg==", "UklGR=g="}) {
        auto decoded = decode_audio_b64(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << bad;
        EXPECT_TRUE(std::get<std::string>(decoded).starts_with("bad base64 audio: ")) << bad;
    }
}

TEST(TextHelpers, cut_by_characters_and_trim_unicode_space) {
    // "é" takes two bytes, so two characters are three bytes here; a cut by bytes would split it.
    EXPECT_EQ(first_characters("h\xc3\xa9llo", 2), "h\xc3\xa9");
    // The invalid byte 0xff becomes U+FFFD and counts as one character. The literals are split
    // because "\xffb" would be read as a single escape.
    EXPECT_EQ(first_characters("a\xff"
                               "b",
                               3),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(trim_unicode_space("\xc2\xa0 a b\t\n"), "a b");
    EXPECT_EQ(trim_unicode_space(" \n "), "");
}

}  // namespace
}  // namespace halvane
