/*
 * Pins down the records that pass between callers and voice sessions, and the defaults that
 * loaders and streaming sessions inherit. The first tests cover the names of tasks and run modes
 * and the endpoints derived from a set of tasks; the next cover audio buffers, prepare requests,
 * stream events and chunk sizes as plain values. Two small stubs then implement the pure virtual
 * methods of the loader and streaming interfaces, so that the inherited methods run against known
 * capabilities and a counted reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/task_records.h"
#include "engine/runtime/task_vocabulary.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

using engine::testing::thrown_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(TaskVocabulary, names_round_trip_and_out_of_range_values_are_unknown) {
    // Values 0 to 13 must each have a name of their own: two kinds sharing one, or one named
    // "unknown", could not parse back to the same kind. 14 is the first value past the end.
    for (int32_t value = 0; value <= 13; ++value) {
        const auto kind = static_cast<VoiceTaskKind>(value);
        EXPECT_EQ(parse_task_kind(task_kind_name(kind)), kind);
    }
    EXPECT_EQ(task_kind_name(static_cast<VoiceTaskKind>(14)), "unknown");
    EXPECT_EQ(task_kind_name(static_cast<VoiceTaskKind>(-1)), "unknown");
    EXPECT_EQ(run_mode_name(RunMode::Streaming), "streaming");
    // RunMode has two values, so 2 is the first one out of range.
    EXPECT_EQ(run_mode_name(static_cast<RunMode>(2)), "unknown");
    EXPECT_EQ(parse_run_mode("offline"), RunMode::Offline);
}

TEST(TaskVocabulary, parsing_accepts_only_the_exact_short_names) {
    EXPECT_EQ(thrown_message([] { parse_task_kind("TTS"); }),
              "unsupported task: TTS (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, "
              "or midi)");
    // The short name is "clon"; the longer word must not pass as a prefix match or an alias.
    EXPECT_THAT(thrown_message([] { parse_task_kind("clone"); }), HasSubstr("unsupported task: clone ("));
    EXPECT_EQ(thrown_message([] { parse_run_mode("Offline"); }), "unsupported run mode: Offline");
}

TEST(TaskVocabulary, endpoints_follow_the_mix_of_tasks) {
    // Builds a capability list with one offline entry per kind, so that the cases below differ
    // only in their mix of tasks.
    auto endpoints = [](std::vector<VoiceTaskKind> kinds) {
        std::vector<TaskCapability> tasks;
        for (VoiceTaskKind kind : kinds) tasks.push_back({kind, {RunMode::Offline}});
        return endpoints_for_tasks(tasks);
    };
    using K = VoiceTaskKind;
    EXPECT_THAT(endpoints({K::Asr}), ElementsAre("/v1/audio/transcriptions"));
    // Transcription is offered only when nothing but Asr is present: adding Vad moves the model to
    // the general task endpoint, and adding Tts leaves just the speech one.
    EXPECT_THAT(endpoints({K::Asr, K::Vad}), ElementsAre("/v1/tasks/run"));
    EXPECT_THAT(endpoints({K::Asr, K::Tts}), ElementsAre("/v1/audio/speech"));
    EXPECT_THAT(endpoints({K::Vdes}), ElementsAre("/v1/audio/speech"));
    // A speech task beside a task that is neither speech nor Asr yields both endpoints, the
    // general one first; ElementsAre checks the order too.
    EXPECT_THAT(endpoints({K::Vad, K::Tts}), ElementsAre("/v1/tasks/run", "/v1/audio/speech"));
    EXPECT_THAT(endpoints({}), ElementsAre("/v1/tasks/run"));
    EXPECT_THAT(endpoints({K::Vad}), ElementsAre("/v1/tasks/run"));
}

// Takes the fields as given, without checking them against each other, so that tests can also
// build invalid formats such as zero channels.
AudioBuffer buffer(int32_t rate, int32_t channels, std::vector<float> samples) {
    AudioBuffer audio;
    audio.sample_rate = rate;
    audio.channels = channels;
    audio.samples = std::move(samples);
    return audio;
}

TEST(AudioBufferAppend, a_buffer_without_format_adopts_the_source_format) {
    AudioBuffer target;
    target.append(buffer(16000, 1, {0.1f, 0.2f}));
    EXPECT_EQ(target.sample_rate, 16000);
    EXPECT_EQ(target.channels, 1);
    EXPECT_THAT(target.samples, ElementsAre(0.1f, 0.2f));
    // The format adopted from the first append now matches, so the samples go behind the existing
    // ones: two plus one gives three.
    target.append(buffer(16000, 1, {0.3f}));
    EXPECT_THAT(target.samples, ElementsAre(0.1f, 0.2f, 0.3f));
}

TEST(AudioBufferAppend, mismatched_or_invalid_sources_fail_and_leave_the_target_unchanged) {
    AudioBuffer target = buffer(24000, 1, {0.5f});
    EXPECT_EQ(thrown_message([&] { target.append(buffer(16000, 1, {0.1f})); }),
              "audio append requires matching audio format");
    // Zero channels is both invalid and different from the target's one channel; the message shows
    // that validity is checked before the match.
    EXPECT_EQ(thrown_message([&] { target.append(buffer(24000, 0, {})); }),
              "audio append requires valid source format");
    // A target without a format would adopt whatever comes, so the source must be checked on this
    // path as well.
    AudioBuffer unformatted;
    EXPECT_EQ(thrown_message([&] { unformatted.append(buffer(16000, 0, {})); }),
              "audio append requires valid source format");
    EXPECT_THAT(target.samples, ElementsAre(0.5f));
    EXPECT_EQ(target.sample_rate, 24000);
}

TEST(PrepareRequest, carries_the_audio_shape_text_voice_and_options_but_no_samples) {
    TaskRequest request;
    request.audio_input = buffer(16000, 2, std::vector<float>(2000, 0.0f));
    request.text_input = TaskText{"hello", "en"};
    request.options = {{"language", "en"}, {"seed", "7"}};
    request.voice = VoiceCondition{VoiceReference{std::nullopt, "alba"}, std::nullopt};

    const SessionPrepareRequest prepare = make_prepare_request(request);
    ASSERT_TRUE(prepare.audio.has_value());
    EXPECT_EQ(prepare.audio->sample_rate, 16000);
    EXPECT_EQ(prepare.audio->channels, 2);
    // The count is of interleaved values, not of frames: 2000 values in two channels are 1000
    // frames.
    EXPECT_EQ(prepare.audio->sample_count, 2000);
    EXPECT_EQ(prepare.text_input->text, "hello");
    EXPECT_EQ(prepare.voice->reference->voice_id, "alba");
    EXPECT_EQ(prepare.options, request.options);

    // A request without audio must stay distinguishable from one with an empty shape, so the
    // optional is left unset.
    EXPECT_FALSE(make_prepare_request(TaskRequest{}).audio.has_value());
}

TEST(StreamEvent, only_events_that_carry_something_or_ask_for_it_are_delivered) {
    StreamEvent event;
    EXPECT_TRUE(event.is_empty());
    EXPECT_FALSE(event.should_deliver());
    event.always_deliver = true;
    EXPECT_TRUE(event.should_deliver());

    StreamEvent with_text;
    // Presence counts, not content: a text record holding two empty strings still makes the event
    // non-empty.
    with_text.text = TaskText{"", ""};
    EXPECT_FALSE(with_text.is_empty());
    StreamEvent with_vad;
    with_vad.vad_events.push_back(VadEvent{});
    EXPECT_FALSE(with_vad.is_empty());
}

TEST(StreamConfig, chunk_seconds_win_over_chunk_samples) {
    // One second at 16000 Hz in two channels is 16000 * 2 = 32000 values, and the 512 is ignored.
    EXPECT_EQ((StreamConfig{1, 0, 512, 1.0}).chunk_values(16000, 2), 32000);
    // Zero seconds means unset, and chunk_samples is then used as it stands, not multiplied by the
    // channels.
    EXPECT_EQ((StreamConfig{1, 0, 512, 0.0}).chunk_values(16000, 2), 512);
    // 0.25 * 22050 = 5512.5, which must come out as 5513; truncation would give 5512.
    EXPECT_EQ((StreamConfig{1, 0, 0, 0.25}).chunk_values(22050, 1), 5513);
}

TEST(ArtifactKind, values_beyond_the_enumeration_are_custom) {
    EXPECT_EQ(artifact_kind_name(ArtifactKind::vad_state), "vad_state");
    EXPECT_EQ(artifact_kind_name(static_cast<ArtifactKind>(9)), "custom");
}

// The inherited prompt_format() and supported_endpoints() look only at capabilities(), so the
// remaining overrides are stubs.
class FixedCapabilitiesLoader : public IVoiceModelLoader {
public:
    explicit FixedCapabilitiesLoader(std::vector<TaskCapability> tasks) { caps_.tasks = std::move(tasks); }
    std::string family() const override { return "fixed"; }
    bool can_load(const ModelLoadRequest&) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest&) const override { return {}; }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override { return nullptr; }
    ModelCapabilities capabilities() const override { return caps_; }

private:
    ModelCapabilities caps_;
};

TEST(VoiceModelLoader, default_prompt_format_and_endpoints_come_from_the_capabilities) {
    FixedCapabilitiesLoader design({{VoiceTaskKind::Vdes, {RunMode::Offline}}});
    EXPECT_EQ(design.prompt_format(), "openai_instruct");
    EXPECT_THAT(design.supported_endpoints(), ElementsAre("/v1/audio/speech"));
    FixedCapabilitiesLoader asr({{VoiceTaskKind::Asr, {RunMode::Offline}}});
    EXPECT_EQ(asr.prompt_format(), "none");
}

// Overrides just the pure virtual methods and counts resets, which leaves the inherited stream
// methods visible to the test.
class CountingStream : public IStreamingVoiceTaskSession {
public:
    std::string family() const override { return "counting"; }
    VoiceTaskKind task_kind() const override { return VoiceTaskKind::Vad; }
    RunMode run_mode() const override { return RunMode::Streaming; }
    void prepare(const SessionPrepareRequest&) override {}
    void reset() override { ++resets; }
    StreamEvent process_audio_chunk(const AudioChunk&) override { return {}; }
    TaskResult finalize() override {
        TaskResult result;
        result.text = TaskText{"final", ""};
        return result;
    }
    int resets = 0;
};

TEST(StreamingSession, defaults_reset_on_start_and_finish_through_finalize) {
    CountingStream session;
    const StreamConfig config = session.stream_config();
    EXPECT_EQ(config.audio_input_mode, 1);
    EXPECT_EQ(config.partial_results_mode, 0);
    EXPECT_EQ(config.chunk_samples, 512);
    EXPECT_EQ(config.chunk_seconds, 0.0);
    session.start_stream(TaskRequest{});
    // The inherited start_stream() does nothing with the request but call reset() once.
    EXPECT_EQ(session.resets, 1);
    EXPECT_FALSE(session.partial_result().has_value());
    // The text "final" is set in finalize() alone, so finding it here proves that finish() went
    // through it.
    EXPECT_EQ(session.finish().text->text, "final");
}

}  // namespace
}  // namespace engine::runtime
