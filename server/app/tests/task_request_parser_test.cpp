/*
 * Checks parse_task_request on its own, with no server or model behind it. Each test parses a JSON
 * text through one helper and looks at the parts of the request that were set, or at the message
 * thrown. The central rule is that a top-level member and the same key in options must produce the
 * same text.
 */
#include "app/task_request_parser.h"

#include <gtest/gtest.h>

#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::io::json::parse_json;
using engine::testing::thrown_message;

// The base folder shows up in results and messages: "a.wav" becomes "/base/a.wav".
engine::runtime::TaskRequest parse(std::string_view json) {
    return parse_task_request(parse_json(json), "/base");
}

TEST(TaskRequestParser, non_objects_give_an_empty_request) {
    for (const char* json : {R"("text")", "[1]", "null"}) {
        const auto request = parse(json);
        EXPECT_FALSE(request.text_input || request.audio_input || request.voice) << json;
        EXPECT_TRUE(request.options.empty()) << json;
    }
}

TEST(TaskRequestParser, members_become_option_texts_and_must_agree_with_options) {
    EXPECT_EQ(parse(R"({"seed":42})").options.at("seed"), "42");
    // A whole number loses its fraction, so 42.0 and 42 give the same option text.
    EXPECT_EQ(parse(R"({"seed":42.0})").options.at("seed"), "42");
    EXPECT_EQ(parse(R"({"seed":42.5})").options.at("seed"), "42.5");
    EXPECT_EQ(parse(R"({"do_sample":true})").options.at("do_sample"), "true");
    EXPECT_EQ(parse(R"({"options":{"seed":"42"},"seed":42})").options.at("seed"), "42");
    // The member is stored under another key, and its number is written with six decimals.
    EXPECT_EQ(parse(R"({"repaint_start":2.5})").options.at("repainting_start"), "2.500000");
    EXPECT_EQ(parse(R"({"source_audio":"a.wav"})").options.at("source_audio"), "/base/a.wav");
    // Texts are compared, not values: "42.0" conflicts with 42, which is written "42". A path
    // repeated in options conflicts too, since the member is resolved to "/base/a.wav". task_route
    // and route meet under the one key route.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"options":{"seed":"42.0"},"seed":42})", "conflicting request option value for seed"},
        {R"({"options":{"duration_seconds":2.5},"duration_seconds":2.5})",
         "conflicting request option value for duration_seconds"},
        {R"({"options":{"source_audio":"a.wav"},"source_audio":"a.wav"})",
         "conflicting request option value for source_audio"},
        {R"({"task_route":"a","route":"b"})", "conflicting request option value for route"},
        {R"({"speaking_rate":"1.2"})", "json value is not a number"},
        {R"({"options":[]})", "json value is not an object"},
        {R"({"text":5})", "json value is not a string"},
        {R"({"audio":"missing.wav"})", "could not open WAV input: /base/missing.wav"},
    };
    for (const auto& [json, message] : failures) {
        EXPECT_EQ(thrown_message([&] { parse(json); }), message) << json;
    }
}

TEST(TaskRequestParser, text_language_voice_and_style) {
    // Without text there is no text input to carry the language, so it becomes an option.
    auto request = parse(R"({"language":"de"})");
    EXPECT_FALSE(request.text_input);
    EXPECT_EQ(request.options.at("language"), "de");
    // An empty text still counts as given, while an empty language leaves no option.
    request = parse(R"({"text":"","language":""})");
    ASSERT_TRUE(request.text_input);
    EXPECT_EQ(request.text_input->text, "");
    EXPECT_FALSE(request.options.contains("language"));
    // An empty tag object must not create a voice; one tag creates a voice with a style and no
    // reference.
    EXPECT_FALSE(parse(R"({"style_tags":{}})").voice);
    request = parse(R"({"style_tags":{"calm":true}})");
    ASSERT_TRUE(request.voice && request.voice->style);
    EXPECT_FALSE(request.voice->reference);
    EXPECT_EQ(request.voice->style->style_tags.at("calm"), "true");
    request = parse(R"({"voice_id":"v"})");
    ASSERT_TRUE(request.voice && request.voice->reference);
    EXPECT_EQ(request.voice->reference->voice_id, "v");
    EXPECT_FALSE(request.voice->style);
}

}  // namespace
}  // namespace quorvel::server
