// Streaming on the synthetic package: windows, deltas with and without a callback, agreement with
// the offline run, and the stream's errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sense_asr_test_support.h"

namespace rt = engine::runtime;
using namespace sense_asr_test;

namespace {

// `begin` and `end` index the interleaved float array, not frames, and `offset` is set to the same
// number. The two agree for mono audio only: cutting stereo at 0 and 7 gives three and a half
// frames, which the error test uses on purpose.
rt::AudioChunk chunk_of(const rt::AudioBuffer& audio, size_t begin, size_t end) {
    rt::AudioChunk chunk;
    chunk.sample_rate = audio.sample_rate;
    chunk.channels = audio.channels;
    chunk.offset = static_cast<int64_t>(begin);
    chunk.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                         audio.samples.begin() + static_cast<std::ptrdiff_t>(end));
    return chunk;
}

// Both sessions are shared by all tests of the suite, so a stream or callback left by one test is
// still there in the next. Each test therefore begins with start_stream() or reset() before it
// relies on the stream's state.
class SenseAsrStreamingTest : public testing::Test {
protected:
    // The fixture owns the released pointers until TearDownTestSuite deletes them. Prepare sees
    // one second of 16 kHz audio, while the tests later stream 5 s and also 44.1 kHz input, so
    // they expect the prepared shape not to be a limit.
    static void SetUpTestSuite() {
        streaming_ = make_session(rt::RunMode::Streaming).release();
        offline_ = make_session(rt::RunMode::Offline).release();
        rt::TaskRequest prepare;
        prepare.audio_input = test_audio(1.0);
        streaming_->prepare(rt::make_prepare_request(prepare));
        offline_->prepare(rt::make_prepare_request(prepare));
    }
    static void TearDownTestSuite() {
        delete streaming_;
        delete offline_;
    }
    // The cast is to a reference, so a session without the streaming interface throws
    // std::bad_cast here instead of yielding a null pointer.
    static rt::IStreamingVoiceTaskSession& stream() {
        return dynamic_cast<rt::IStreamingVoiceTaskSession&>(*streaming_);
    }

    static rt::TaskRequest options_request(rt::OptionMap options) {
        rt::TaskRequest request;
        request.options = std::move(options);
        return request;
    }

    static inline rt::IVoiceTaskSession* streaming_ = nullptr;
    static inline rt::IVoiceTaskSession* offline_ = nullptr;
};

}  // namespace

TEST_F(SenseAsrStreamingTest, without_a_callback_every_delta_reaches_the_caller) {
    const rt::AudioBuffer audio = test_audio(5.0);
    // With no callback set, the return value of process_audio_chunk() is the only way a delta can
    // get out.
    stream().set_event_callback(nullptr);
    stream().start_stream(options_request({{"audio_chunk_duration_sec", "2"}}));
    // One 5 s chunk holds two whole windows; both deltas must come back from this call.
    const rt::StreamEvent event = stream().process_audio_chunk(chunk_of(audio, 0, audio.samples.size()));
    // The two windows take 2 x 32000 of the 80000 samples; finalize() has to add the text of the
    // last 16000.
    const rt::TaskResult final_result = stream().finalize();

    // Fixed 2 s chunks put the offline cuts at samples 32000 and 64000, the same places as the
    // stream's windows. With other cuts the model would see different context and the texts need
    // not match.
    rt::TaskRequest offline_request =
        options_request({{"audio_chunk_mode", "fixed"}, {"audio_chunk_duration_sec", "2"}});
    offline_request.audio_input = audio;
    const rt::TaskResult offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*offline_).run(offline_request);
    ASSERT_TRUE(final_result.text);
    EXPECT_EQ(final_result.text->text, offline.text->text);
    EXPECT_EQ(final_result.text->language, offline.text->language);

    // What the event carried is exactly the text of the first two windows, a prefix of the final text.
    rt::TaskRequest first_four = offline_request;
    // 64000 samples are 4 s at 16 kHz, exactly two windows, so this run has no partial third one.
    first_four.audio_input->samples.resize(64000);
    const rt::TaskResult two_windows = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*offline_).run(first_four);
    ASSERT_TRUE(event.text.has_value());
    EXPECT_EQ(event.text->text, two_windows.text->text);
    // rfind() with position 0 can match only at the start, so a result of 0 means "is a prefix".
    EXPECT_EQ(final_result.text->text.rfind(event.text->text, 0), 0u);
}

TEST_F(SenseAsrStreamingTest, callback_deltas_concatenate_to_the_final_text) {
    const rt::AudioBuffer audio = test_audio(5.0);
    std::vector<rt::StreamEvent> events;
    // The lambda holds a reference to the local `events`, so it must be removed from the shared
    // session before this test returns.
    stream().set_event_callback([&](const rt::StreamEvent& event) { events.push_back(event); });
    stream().start_stream(options_request({{"audio_chunk_duration_sec", "2"}}));
    // One-second chunks are half a window: 32000 samples are reached with the second chunk and
    // 64000 with the fourth, and the fifth is left for finalize().
    for (size_t at = 0; at < audio.samples.size(); at += 16000) {
        const rt::StreamEvent returned =
            stream().process_audio_chunk(chunk_of(audio, at, std::min(at + 16000, audio.samples.size())));
        // A delta handed to the callback must not come back from the call as well, or a caller
        // using both would see the text twice.
        EXPECT_FALSE(returned.text.has_value());
    }
    const rt::TaskResult final_result = stream().finalize();
    // This comes before the first ASSERT, because a failing ASSERT leaves the function at once and
    // would skip it.
    stream().set_event_callback(nullptr);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is_empty());  // the closing event carries nothing but is final
    EXPECT_TRUE(events.back().always_deliver);
    std::string joined;
    // The bound leaves out the closing event, which has no text to join.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(events[i].text.has_value());
        EXPECT_FALSE(events[i].always_deliver);
        joined += events[i].text->text;
    }
    EXPECT_EQ(joined, final_result.text->text);
}

// The steps build on each other: each failing call must leave the stream in the state that the
// next step needs, so they can't be reordered freely.
TEST_F(SenseAsrStreamingTest, stream_calls_out_of_order_fail_with_their_messages) {
    stream().reset();
    EXPECT_EQ(message_of([] { stream().process_audio_chunk(chunk_of(test_audio(0.1), 0, 160)); }),
              "SenseVoice process_audio_chunk() requires start_stream");
    stream().start_stream(rt::TaskRequest{});
    EXPECT_EQ(message_of([] { stream().finalize(); }), "SenseVoice finalize() requires streamed audio");
    // Seven floats can't be split into two channels. The rejected chunk must not fix the stream's
    // format either, since the next one accepted is 44.1 kHz mono.
    rt::AudioChunk odd = chunk_of(test_audio(0.1, 16000, 2), 0, 7);
    EXPECT_EQ(message_of([&] { stream().process_audio_chunk(odd); }),
              "SenseVoice streaming audio chunk has invalid channel layout");
    // The first accepted chunk sets the format, so the 16 kHz chunk after it is refused.
    stream().process_audio_chunk(chunk_of(test_audio(0.5, 44100), 0, 22050));
    EXPECT_EQ(message_of([] { stream().process_audio_chunk(chunk_of(test_audio(0.1), 0, 1600)); }),
              "audio append requires matching audio format");
    // The refused chunk leaves the earlier half second usable. This call also ends the stream,
    // which is why a second finalize() asks for start_stream and not for audio.
    EXPECT_TRUE(stream().finalize().text.has_value());
    EXPECT_EQ(message_of([] { stream().finalize(); }), "SenseVoice finalize() requires start_stream");
    // The offline session has the streaming interface too, so the cast succeeds and the refusal
    // has to come from start_stream() checking the mode.
    EXPECT_EQ(
        message_of([] { dynamic_cast<rt::IStreamingVoiceTaskSession&>(*offline_).start_stream(rt::TaskRequest{}); }),
        "SenseVoice start_stream() requires a streaming session");
    // Read with no stream open; the chunk size is given in seconds, with the sample count left at
    // 0.
    const rt::StreamConfig config = stream().stream_config();
    EXPECT_EQ(config.chunk_samples, 0);
    EXPECT_DOUBLE_EQ(config.chunk_seconds, 1.0);
}
