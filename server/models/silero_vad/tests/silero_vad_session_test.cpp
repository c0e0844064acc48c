// The Silero VAD session on full-size seeded weights: construction checks, the prepare guard, offline
// runs and their input checks, and the streaming path (chunk checks, events, the padded last chunk,
// finalisation).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/silero_vad/silero_vad_loader.h"
#include "models/silero_vad/silero_vad_session.h"
#include "silero_test_weights.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::silero_vad {
namespace {

namespace fs = std::filesystem;
using engine::testing::thrown_message;
using ::testing::HasSubstr;

// Exercises a Silero VAD session from construction to the end of a stream, on weights written to a
// temporary folder. A session must be prepared before it works; after that an offline one takes
// whole requests through run(), while a streaming one takes chunks in order and closes with
// finish(). Options given at construction hold for the session, and those of a request apply to
// one run. The stream position and the open segment live in the session's runtime, which some
// tests read or drive directly to check events and sample positions.
std::vector<float> test_signal(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
    }
    return samples;
}

// Samples are interleaved, so for two channels the vector holds two values per frame. Nothing is
// checked here, which lets the tests build invalid requests too.
runtime::TaskRequest audio_request(int32_t rate, int32_t channels, std::vector<float> samples,
                                   runtime::OptionMap options = {}) {
    runtime::TaskRequest request;
    request.audio_input = runtime::AudioBuffer{rate, channels, std::move(samples)};
    request.options = std::move(options);
    return request;
}

// The offset serves both as the chunk's place in the stream and as the index into samples, so
// offset + count must not exceed the vector's size.
runtime::AudioChunk chunk_at(const std::vector<float>& samples, int64_t offset, int64_t count) {
    return {16000, 1, offset, {samples.begin() + offset, samples.begin() + offset + count}};
}

// The folder is declared first because weights_path is initialised by writing into it, and the
// file has to stay there while sessions are being loaded.
class SileroSessionTest : public ::testing::Test {
protected:
    engine::testing::TempFolder folder;
    fs::path weights_path = testing::write_silero_safetensors(folder / "silero_vad_16k.safetensors");

    // Goes through the loader and create_session, so loader and session are tested together. The
    // local handle to the model ends with this function; a session must hold what it needs on its
    // own.
    std::unique_ptr<SileroVADSession> make(runtime::RunMode mode, runtime::OptionMap values = {},
                                           runtime::VoiceTaskKind task = runtime::VoiceTaskKind::Vad) {
        runtime::ModelLoadRequest request;
        request.model_path = weights_path;
        const auto model = load_silero_vad_model(request);
        runtime::SessionOptions options;
        options.threads = 1;
        options.values = std::move(values);
        auto session = model->create_session({task, mode}, options);
        // create_session hands back the general session type. The cast opens the members that
        // belong to this class, such as weight_type() and vad_runtime(), and ownership moves to
        // the new pointer.
        return std::unique_ptr<SileroVADSession>(dynamic_cast<SileroVADSession*>(session.release()));
    }
};

TEST_F(SileroSessionTest, construction_checks_task_kind_and_weight_type) {
    EXPECT_EQ(thrown_message([&] { make(runtime::RunMode::Offline, {}, runtime::VoiceTaskKind::Asr); }),
              "Silero VAD only supports VoiceTaskKind::Vad");
    // Two kinds of failure are kept apart: a known storage type that this model does not take gets
    // this text, while an unknown or empty name is reported as unsupported together with the name.
    const std::string unsupported = "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"q4_0", unsupported},
        {"Q6_K", unsupported},
        {"xyz", "unsupported tensor storage type: xyz"},
        {"", "unsupported tensor storage type: "},
    };
    for (const auto& [type, message] : cases) {
        EXPECT_EQ(thrown_message([&] {
                      make(runtime::RunMode::Offline, {{"silero_vad.weight_type", type}});
                  }),
                  message)
            << type;
    }
    // Type names are read without regard to case, and aliases such as bfloat16, float32 and auto
    // are accepted beside the short names.
    for (const std::string type : {"F16", "bfloat16", "q8_0", "auto", "float32"}) {
        EXPECT_NO_THROW(make(runtime::RunMode::Offline, {{"silero_vad.weight_type", type}})) << type;
    }
    EXPECT_EQ(make(runtime::RunMode::Offline, {{"silero_vad.weight_type", "FP16"}})->weight_type(),
              assets::TensorStorageType::f16);
    // Session options are parsed at construction, so a bad threshold fails there and not at the
    // first run.
    EXPECT_THAT(thrown_message([&] {
                    make(runtime::RunMode::Offline, {{"threshold", "high"}});
                }),
                HasSubstr("threshold must be a float"));
}

TEST_F(SileroSessionTest, work_before_prepare_is_refused_while_identity_answers) {
    auto session = make(runtime::RunMode::Streaming);
    EXPECT_EQ(session->family(), "silero_vad");
    EXPECT_EQ(session->task_kind(), runtime::VoiceTaskKind::Vad);
    EXPECT_EQ(session->run_mode(), runtime::RunMode::Streaming);
    EXPECT_EQ(session->stream_config().chunk_samples, 512);
    EXPECT_FALSE(session->partial_result().has_value());
    const std::string guard = "session prepare() must be called before ";
    // The guard comes before the mode check: this is a streaming session, yet run() complains
    // about the absent prepare() and not about the mode.
    EXPECT_EQ(thrown_message([&] { session->run({}); }), guard + "Silero VAD run()");
    EXPECT_EQ(thrown_message([&] { session->reset(); }), guard + "Silero VAD reset()");
    // start_stream() begins with a reset, so its failure names reset(). In the same way finish()
    // ends in finalize() and reports that name.
    EXPECT_EQ(thrown_message([&] { session->start_stream({}); }), guard + "Silero VAD reset()");
    EXPECT_EQ(thrown_message([&] { session->process_audio_chunk({}); }), guard + "Silero VAD process_audio_chunk()");
    EXPECT_EQ(thrown_message([&] { session->finish(); }), guard + "Silero VAD finalize()");
}

TEST_F(SileroSessionTest, prepare_takes_the_audio_contract_rate_and_accepts_only_16k) {
    auto session = make(runtime::RunMode::Offline);
    for (int32_t rate : {8000, 24000, 44100}) {
        runtime::SessionPrepareRequest request;
        request.audio = runtime::AudioContract{rate, 1, 1000};
        EXPECT_EQ(thrown_message([&] { session->prepare(request); }),
                  "Silero VAD 16k model only supports sample_rate=16000")
            << rate;
    }
    // A contract with rate 0 makes no statement about the rate and is accepted, as is a request
    // without audio. A positive rate other than 16000 is refused.
    runtime::SessionPrepareRequest no_rate;
    no_rate.audio = runtime::AudioContract{0, 1, 0};
    EXPECT_NO_THROW(session->prepare(no_rate));
    EXPECT_NO_THROW(session->prepare({}));
}

TEST_F(SileroSessionTest, offline_runs_check_mode_and_audio) {
    auto offline = make(runtime::RunMode::Offline);
    // Without this call the cases below would stop at the prepare guard and not reach their own
    // checks.
    offline->prepare({});
    // The requests with bad audio or options each break one condition, so the message shows which
    // check answered. Three samples cannot be shared out over two channels, and a bad option in
    // the request is refused even though the session's own options are valid.
    const std::vector<std::pair<runtime::TaskRequest, std::string>> cases = {
        {{}, "Silero VAD offline run requires audio_input"},
        {audio_request(0, 1, {0.0f}), "Silero VAD offline run requires a positive sample rate"},
        {audio_request(16000, 0, {0.0f}), "Silero VAD offline run requires a positive channel count"},
        {audio_request(16000, 2, {0.0f, 0.0f, 0.0f}),
         "interleaved audio sample count must be divisible by channel count"},
        {audio_request(8000, 1, {0.0f}), "Silero VAD 16k model only supports sample_rate=16000"},
        {audio_request(16000, 1, {0.0f}, {{"speech_pad_ms", "x"}}), "speech_pad_ms must be an integer"},
        {audio_request(16000, 1, {0.0f}, {{"speech_pad_ms", "-1"}}), "speech_pad_ms must be >= 0"},
    };
    for (const auto& [request, message] : cases) {
        EXPECT_EQ(thrown_message([&] { offline->run(request); }), message);
    }
    // Audio with no samples is valid input and gives no segments, whereas a request without
    // audio_input is an error.
    EXPECT_TRUE(offline->run(audio_request(16000, 1, {})).segments.empty());
    // The chunk itself is well formed, which leaves the session's mode as the reason for the
    // failure.
    EXPECT_EQ(thrown_message([&] { offline->process_audio_chunk(chunk_at(test_signal(512), 0, 512)); }),
              "Silero VAD process_audio_chunk called on non-streaming session");
    EXPECT_EQ(thrown_message([&] { offline->finalize(); }), "Silero VAD finalize called on non-streaming session");

    // The opposite direction: a prepared streaming session refuses a whole recording, even a valid
    // one.
    auto streaming = make(runtime::RunMode::Streaming);
    streaming->prepare({});
    EXPECT_EQ(thrown_message([&] { streaming->run(audio_request(16000, 1, {0.0f})); }),
              "Silero VAD offline run called on non-offline session");
}

TEST_F(SileroSessionTest, offline_segments_are_whole_recording_segments_with_full_confidence) {
    // With a zero threshold every window is speech: one segment over the whole recording.
    auto session = make(runtime::RunMode::Offline, {{"threshold", "0"}});
    session->prepare({});
    // 20000 samples are 39 windows and 32 samples more. The segment must end at 20000, not at
    // 20480 where the padded last window ends.
    const std::vector<float> mono = test_signal(20000);
    const runtime::TaskResult result = session->run(audio_request(16000, 1, mono));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].start_sample, 0);
    EXPECT_EQ(result.segments[0].end_sample, 20000);
    // Offline segments carry a fixed confidence of 1, unlike streamed ones, whose confidence comes
    // from probabilities.
    EXPECT_FLOAT_EQ(result.segments[0].confidence, 1.0f);
    EXPECT_TRUE(result.segments[0].text.empty());
    EXPECT_FALSE(result.text.has_value());

    // A request option overrides the session's value for that run only.
    const runtime::TaskResult none = session->run(audio_request(16000, 1, mono, {{"threshold", "2"}}));
    EXPECT_TRUE(none.segments.empty());

    std::vector<float> stereo;
    // Both channels get the same value, so their mean is the mono signal. The segment count must
    // not change with twice as many samples.
    for (float v : mono) {
        stereo.push_back(v);
        stereo.push_back(v);
    }
    EXPECT_EQ(session->run(audio_request(16000, 2, stereo)).segments.size(), 1u);
}

TEST_F(SileroSessionTest, stream_chunks_are_checked_in_order_and_a_failed_chunk_changes_nothing) {
    auto session = make(runtime::RunMode::Streaming);
    session->prepare({});
    session->start_stream({});
    const std::vector<float> samples = test_signal(4096);
    // After this chunk the stream expects offset 512, which the cases below use except for the one
    // that tests contiguity.
    session->process_audio_chunk(chunk_at(samples, 0, 512));
    // The refusals cover two channels, a missing rate, one sample too many, no samples, a gap of
    // 512 samples and a foreign rate. A chunk shorter than 512 is not among them, because it is
    // taken as the last one of a stream.
    const std::vector<std::pair<runtime::AudioChunk, std::string>> cases = {
        {{16000, 2, 512, std::vector<float>(1024)}, "Silero VAD streaming currently requires mono audio"},
        {{0, 1, 512, std::vector<float>(512)}, "Silero VAD streaming requires a positive sample rate"},
        {{16000, 1, 512, std::vector<float>(513)}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 1, 512, {}}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 1, 1024, std::vector<float>(512)}, "Silero VAD streaming chunks must be contiguous"},
        {{8000, 1, 512, std::vector<float>(512)}, "Silero VAD 16k model only supports sample_rate=16000"},
    };
    for (const auto& [chunk, message] : cases) {
        EXPECT_EQ(thrown_message([&] { session->process_audio_chunk(chunk); }), message);
        // The offset must stand still after a refusal. Had it moved, the caller could not send a
        // corrected chunk for the same place.
        EXPECT_EQ(session->vad_runtime().next_offset(), 512);
    }
    EXPECT_NO_THROW(session->process_audio_chunk(chunk_at(samples, 512, 512)));
    session->reset();
    // After a reset the next chunk sets the position anew, so a stream may start at 2048 and need
    // not return to 0.
    EXPECT_NO_THROW(session->process_audio_chunk(chunk_at(samples, 2048, 512)));
}

TEST_F(SileroSessionTest, streamed_probabilities_equal_offline_windows_including_a_short_last_chunk) {
    // Threshold 0 and silence threshold 1 with no minimum silence turn every window into an event that
    // carries its probability: starts and ends alternate.
    auto session = make(runtime::RunMode::Streaming,
                        {{"threshold", "0"}, {"neg_threshold", "1"}, {"min_silence_duration_ms", "0"}});
    session->prepare({});
    session->start_stream({});
    // Six full chunks and one of 300 samples, 3372 in total, give seven windows.
    const std::vector<float> samples = test_signal(512 * 6 + 300);
    std::vector<float> streamed;
    for (int64_t offset = 0; offset < static_cast<int64_t>(samples.size()); offset += 512) {
        const int64_t count = std::min<int64_t>(512, static_cast<int64_t>(samples.size()) - offset);
        // A probability of at least 0 starts speech, and in the next window a probability below 1
        // ends it with no silence to wait for. Even windows therefore start and odd ones end, and
        // a probability can be read from each chunk.
        const runtime::StreamEvent event = session->process_audio_chunk(chunk_at(samples, offset, count));
        ASSERT_EQ(event.vad_events.size(), 1u) << offset;
        EXPECT_EQ(event.vad_events[0].kind,
                  (offset / 512) % 2 == 0 ? runtime::VadEvent::speech_started : runtime::VadEvent::speech_ended);
        streamed.push_back(event.vad_events[0].probability);
    }
    // The position counts the samples received, 3372, and not the 3584 that the padded last window
    // would suggest.
    EXPECT_EQ(session->vad_runtime().next_offset(), static_cast<int64_t>(samples.size()));

    runtime::SessionOptions options;
    options.threads = 1;
    runtime::SessionBackend backend(options);
    // A second runtime with its own backend reads the same weight file, so the streaming session's
    // state cannot influence the reference.
    SileroVADRuntime offline(load_shared_silero_weights(weights_path), backend, assets::TensorStorageType::native);
    const std::vector<float> windows =
        offline.infer_window_probabilities(samples, 1, static_cast<int64_t>(samples.size()), 16000);
    ASSERT_EQ(windows.size(), streamed.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        EXPECT_NEAR(streamed[i], windows[i], 1e-6f) << i;
    }
}

TEST_F(SileroSessionTest, stream_state_reports_starts_ends_and_segments_as_specified) {
    auto session = make(runtime::RunMode::Streaming);
    // The stream state is driven directly with chosen probabilities, which the seeded weights
    // could not supply. It needs no prepared session, since no audio is evaluated.
    SileroVADRuntime& vad = const_cast<SileroVADRuntime&>(session->vad_runtime());
    const SileroVADOptions options = session->vad_options();

    // The start is moved back by the pad of 480 samples but not below 0, so speech in the first
    // window is reported at sample 0.
    runtime::StreamEvent first = vad.update_stream_state(0.9f, 0, options);
    ASSERT_EQ(first.vad_events.size(), 1u);
    EXPECT_EQ(first.vad_events[0].kind, runtime::VadEvent::speech_started);
    EXPECT_EQ(first.vad_events[0].sample, 0);
    // Forgets the open segment. Without this the next high probability would continue it and
    // report no start.
    vad.reset_stream();

    // The start is reported at 5120 - 480 = 4640, with the probability of the window that
    // triggered it. No segment is attached because its end is not known yet.
    const runtime::StreamEvent start = vad.update_stream_state(0.8f, 5120, options);
    ASSERT_EQ(start.vad_events.size(), 1u);
    EXPECT_EQ(start.vad_events[0].sample, 4640);
    EXPECT_FLOAT_EQ(start.vad_events[0].probability, 0.8f);
    EXPECT_FALSE(start.vad_events[0].segment.has_value());
    // Ten windows at 0.4 lie below the speech threshold of 0.5 but above the silence threshold of
    // 0.35, so they neither end the segment nor start another.
    for (int64_t offset = 5632; offset <= 10240; offset += 512) {
        EXPECT_TRUE(vad.update_stream_state(0.4f, offset, options).vad_events.empty());
    }
    // Five windows below the silence threshold end the segment 480 samples into the first of them.
    for (int64_t offset = 10752; offset < 12800; offset += 512) {
        EXPECT_TRUE(vad.update_stream_state(0.1f, offset, options).vad_events.empty()) << offset;
    }
    // At 12800 the silence is 2048 samples old and passes the 1600. The end is counted from the
    // first silent window, 10752 + 480 = 11232, and not from the window that confirmed it.
    const runtime::StreamEvent end = vad.update_stream_state(0.2f, 12800, options);
    ASSERT_EQ(end.vad_events.size(), 1u);
    EXPECT_EQ(end.vad_events[0].kind, runtime::VadEvent::speech_ended);
    EXPECT_EQ(end.vad_events[0].sample, 11232);
    ASSERT_TRUE(end.vad_events[0].segment.has_value());
    EXPECT_EQ(end.vad_events[0].segment->start_sample, 4640);
    EXPECT_EQ(end.vad_events[0].segment->end_sample, 11232);
    // The segment in the event carries the probability of the window that ended it.
    EXPECT_FLOAT_EQ(end.vad_events[0].segment->confidence, 0.2f);

    const runtime::TaskResult closed = vad.finalize_stream(options);
    ASSERT_EQ(closed.segments.size(), 1u);
    // The final result uses the mean of the start's 0.8 and the end's 0.2, which is 0.5. The mean
    // over the sixteen windows would be 5.4 / 16, about 0.34.
    EXPECT_FLOAT_EQ(closed.segments[0].confidence, 0.5f);
}

TEST_F(SileroSessionTest, finalize_adds_the_open_segment_and_changes_nothing) {
    auto session = make(runtime::RunMode::Streaming, {{"threshold", "0"}});
    session->prepare({});
    session->start_stream({});
    const std::vector<float> samples = test_signal(512 * 8);
    // Eight chunks make 4096 samples, just above the minimum of 4000, and speech is still open
    // when they run out.
    for (int64_t offset = 0; offset < 512 * 8; offset += 512) {
        session->process_audio_chunk(chunk_at(samples, offset, 512));
    }
    const runtime::TaskResult once = session->finish();
    ASSERT_EQ(once.segments.size(), 1u);
    EXPECT_EQ(once.segments[0].start_sample, 0);
    // An open segment is closed at the last sample received, with no pad beyond it. No end event
    // was reported for it, and its confidence is 0.
    EXPECT_EQ(once.segments[0].end_sample, 4096);
    EXPECT_FLOAT_EQ(once.segments[0].confidence, 0.0f);
    // A second call must give the same segment: finishing reports the open segment without storing
    // it, otherwise two would come back here.
    const runtime::TaskResult twice = session->finish();
    ASSERT_EQ(twice.segments.size(), 1u);
    EXPECT_EQ(twice.segments[0].end_sample, 4096);

    // Not longer than min_speech_duration_ms (250 ms = 4000 samples): nothing.
    session->reset();
    // Seven chunks are 3584 samples, so the open segment falls under the minimum and is dropped at
    // the finish, just as a closed one would be.
    for (int64_t offset = 0; offset < 512 * 7; offset += 512) {
        session->process_audio_chunk(chunk_at(samples, offset, 512));
    }
    EXPECT_TRUE(session->finish().segments.empty());
}

}  // namespace
}  // namespace engine::models::silero_vad
