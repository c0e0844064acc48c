/*
 * Pins down the exact JSON text written for finished results and for stream events. The
 * comparisons are on whole strings, so member order, number format and the omission of unset
 * members are all part of what is checked. The two writers differ on purpose in the tests: names,
 * order and treatment of an empty language are not the same for a result and an event.
 */
#include "app/task_result_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using namespace engine::runtime;
using engine::testing::thrown_message;

TEST(TaskResultJson, members_appear_only_under_their_conditions) {
    // The timing argument is inserted as it stands and comes last; "T" is a marker, not valid
    // JSON, that makes its place visible.
    EXPECT_EQ(write_task_result_json(TaskResult{}, "T"), "{\"timing\":T}");
    TaskResult result;
    result.text = TaskText{"hello world", "en"};
    result.words.push_back(WordTiming{0, 8000, "hello", 0.9f});
    // The float 0.9f must appear as 0.9, not as the longer digits it has after widening to double.
    EXPECT_EQ(write_task_result_json(result, "T"),
              R"({"text":"hello world","language":"en","words":[{"word":"hello","start_sample":0,)"
              R"("end_sample":8000,"confidence":0.9}],"timing":T})");
    TaskResult segments;
    // The text is set but empty, so it is still written, while the empty language is left out.
    // Segments likewise omit an empty text, and 1e-05 keeps its exponent form.
    segments.text = TaskText{"", "x"};
    segments.text->language.clear();
    segments.segments = {Segment{0, 1, 1.0f, ""}, Segment{1, 2, 1e-05f, "b"}};
    segments.speaker_turns = {SpeakerTurn{0, 1, "s", 0.5f, ""}};
    EXPECT_EQ(write_task_result_json(segments, "T"),
              R"({"text":"","segments":[{"start_sample":0,"end_sample":1,"confidence":1},)"
              R"({"start_sample":1,"end_sample":2,"confidence":1e-05,"text":"b"}],)"
              R"("speaker_turns":[{"start_sample":0,"end_sample":1,"speaker_id":"s","confidence":0.5}],"timing":T})");
}

TEST(TaskResultJson, artifacts_put_the_primary_first_and_unknown_kinds_are_custom) {
    TaskResult result;
    // The single artifact is written ahead of the list. Its one byte 0xff becomes "/w==" in
    // base64, and an empty payload gives an empty string.
    result.artifact = Artifact{ArtifactKind::midi, "p", {0xff}, {}};
    result.artifacts = {Artifact{ArtifactKind::custom, "a", {}, {{"k", "v"}}},
                        Artifact{static_cast<ArtifactKind>(42), "b", {}, {}}};
    EXPECT_EQ(write_task_result_json(result, "T"),
              R"({"artifacts":[{"id":"p","kind":"midi","payload":"/w==","meta":{}},)"
              R"({"id":"a","kind":"custom","payload":"","meta":{"k":"v"}},)"
              R"({"id":"b","kind":"custom","payload":"","meta":{}}],"timing":T})");
}

TEST(TaskResultJson, audio_is_checked_and_non_finite_confidence_stays_valid_json) {
    TaskResult result;
    // A channel count of 0 must throw rather than produce audio.
    result.audio = AudioBuffer{24000, 0, {}};
    EXPECT_EQ(thrown_message([&] { write_task_result_json(result, "T"); }),
              "audio output channel count must be positive");
    TaskResult words;
    // JSON has no NaN, so null takes its place and the output can still be parsed.
    words.words.push_back(WordTiming{0, 1, "w", std::nanf("")});
    EXPECT_EQ(write_task_result_json(words, "T"),
              R"({"words":[{"word":"w","start_sample":0,"end_sample":1,"confidence":null}],"timing":T})");
}

TEST(TaskResultJson, stream_events_have_their_own_member_names) {
    StreamEvent empty;
    EXPECT_EQ(write_stream_event_json(empty), R"({"is_final":false})");
    StreamEvent event;
    event.text = TaskText{"hel", ""};
    // A buffer without samples is still written as WAV audio, unlike a missing one.
    event.named_audio_outputs.push_back(NamedAudioOutput{"x", AudioBuffer{8000, 1, {}}, {}});
    event.words.push_back(WordTiming{1, 2, "w", 0.5f});
    // This flag is what comes out as is_final.
    event.always_deliver = true;
    EXPECT_EQ(write_stream_event_json(event),
              R"({"partial_text":{"text":"hel","language":""},"named_audio_outputs":[{"id":"x",)"
              R"("audio":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=","format":"wav"}],)"
              R"("word_timestamps":[{"start_sample":1,"end_sample":2,"word":"w","confidence":0.5}],"is_final":true})");
}

TEST(TaskResultJson, voice_activity_boundaries_say_which_and_where) {
    StreamEvent started;
    // Without a segment the member is left out, not written as null.
    started.vad_events.push_back(VadEvent{VadEvent::speech_started, 1600, 0.875f, std::nullopt});
    EXPECT_EQ(write_stream_event_json(started),
              R"({"vad_events":[{"kind":"speech_started","sample":1600,"probability":0.875}],"is_final":false})");
    StreamEvent ended;
    // The end event carries the span it closes, from 1600 to 8000, with its own confidence beside
    // the event's probability.
    ended.vad_events.push_back(VadEvent{VadEvent::speech_ended, 8000, 0.25f, Segment{1600, 8000, 0.5f, ""}});
    EXPECT_EQ(write_stream_event_json(ended),
              R"({"vad_events":[{"kind":"speech_ended","sample":8000,"probability":0.25,)"
              R"("segment":{"start_sample":1600,"end_sample":8000,"confidence":0.5}}],"is_final":false})");
}

}  // namespace
}  // namespace quorvel::server
