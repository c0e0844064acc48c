/*
 * Drives feed_audio_stream with a session that does no recognition and only records the offset and
 * size of each chunk it is given. The audio comes from a buffer in the request, from a source read
 * by frames or from a live chunk stream, and the first two must be cut alike. Faults and an
 * abandoned run end the feed with an exception, after which no event callback may remain on the
 * session.
 */
#include "app/model_runs.h"

#include <gtest/gtest.h>

#include "engine/runtime/buffered_audio_source.h"
#include "engine/runtime/run_abandonment.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using namespace engine::runtime;
using engine::testing::thrown_message;

// Records the calls a driver makes.
class RecordingSession final : public IStreamingVoiceTaskSession {
public:
    explicit RecordingSession(StreamConfig config) : config_(config) {}
    std::string family() const override { return "recording"; }
    VoiceTaskKind task_kind() const override { return VoiceTaskKind::Asr; }
    RunMode run_mode() const override { return RunMode::Streaming; }
    void prepare(const SessionPrepareRequest&) override {}
    StreamConfig stream_config() const override { return config_; }
    // Keeps only whether a callback is set, which is enough to see that a feed left none behind.
    void set_event_callback(StreamEventCallback callback) override { has_callback = static_cast<bool>(callback); }
    void start_stream(const TaskRequest&) override { started = true; }
    void reset() override {}
    StreamEvent process_audio_chunk(const AudioChunk& chunk) override {
        chunks.emplace_back(chunk.offset, static_cast<int64_t>(chunk.samples.size()));
        StreamEvent event;
        // Later chunks return an event with nothing in it, so a test can tell whether empty events
        // reach the handler.
        if (chunks.size() == 1) event.text = TaskText{"first", ""};
        return event;
    }
    TaskResult finalize() override { return {}; }

    StreamConfig config_;
    std::vector<std::pair<int64_t, int64_t>> chunks;  // offset, size
    bool started = false;
    bool has_callback = false;
};

// The count is of samples over all channels together, not of frames: 40000 samples in 2 channels
// are 20000 frames.
TaskRequest with_audio(int32_t rate, int32_t channels, std::size_t count) {
    TaskRequest request;
    request.audio_input = AudioBuffer{rate, channels, std::vector<float>(count)};
    return request;
}

TEST(FeedAudioStream, request_audio_is_cut_into_configured_chunks_and_empty_events_are_dropped) {
    struct Case {
        StreamConfig config;
        int32_t rate;
        int32_t channels;
        std::size_t count;
        std::vector<std::pair<int64_t, int64_t>> chunks;
    };
    StreamConfig seconds;
    // A length in seconds takes the place of the default 512 samples: 1 s at 16000 Hz in 2
    // channels is 32000 samples, which leaves 8000 of 40000 for the last chunk.
    seconds.chunk_seconds = 1.0;
    // Offsets and sizes count interleaved samples. A chunk holds whole frames, so with 3 channels
    // 512 is cut to 170 * 3 = 510 and 600 samples split into 510 and 90.
    const Case cases[] = {
        {StreamConfig{}, 16000, 1, 1000, {{0, 512}, {512, 488}}},
        {StreamConfig{}, 16000, 1, 1024, {{0, 512}, {512, 512}}},
        {seconds, 16000, 2, 40000, {{0, 32000}, {32000, 8000}}},
        // A frame wider than the chunk still makes one chunk, and 512 samples of 3 channels are 170 frames.
        {StreamConfig{}, 16000, 513, 513 * 3, {{0, 513}, {513, 513}, {1026, 513}}},
        {StreamConfig{}, 16000, 3, 600, {{0, 510}, {510, 90}}},
    };
    for (const Case& c : cases) {
        RecordingSession session(c.config);
        int delivered = 0;
        feed_audio_stream(session, with_audio(c.rate, c.channels, c.count), [&](const StreamEvent&) { ++delivered; });
        EXPECT_EQ(session.chunks, c.chunks) << c.count;
        EXPECT_EQ(delivered, 1);  // only the first chunk's event carries something
        EXPECT_FALSE(session.has_callback);
    }
}

TEST(FeedAudioStream, a_recording_read_by_frames_is_fed_in_the_chunks_of_the_same_recording_in_memory) {
    StreamConfig seconds;
    seconds.chunk_seconds = 1.0;
    for (const StreamConfig& config : {StreamConfig{}, seconds}) {
        // The 4096-channel recording has frames wider than the default chunk, so it goes one frame
        // at a time there, while a chunk of one second takes all 3 frames at once.
        for (const TaskRequest& in_memory : {with_audio(16000, 1, 1000), with_audio(16000, 2, 40000),
                                             with_audio(16000, 3, 600), with_audio(16000, 4096, 4096 * 3)}) {
            RecordingSession from_memory(config);
            feed_audio_stream(from_memory, in_memory, {});
            TaskRequest by_frames;
            // Only audio_source is set in this request, so the feed has to read the samples
            // through the source. The buffer is the same one, and any difference in the chunks
            // comes from the reading.
            by_frames.audio_source = std::make_shared<BufferedAudioSource>(*in_memory.audio_input);
            RecordingSession from_source(config);
            feed_audio_stream(from_source, by_frames, {});
            EXPECT_EQ(from_source.chunks, from_memory.chunks);
        }
    }
}

TEST(FeedAudioStream, a_client_that_has_gone_ends_the_feed_before_the_next_chunk) {
    // In memory and read by frames, as a recording named by path is.
    TaskRequest by_frames;
    by_frames.audio_source = std::make_shared<BufferedAudioSource>(AudioBuffer{16000, 1, std::vector<float>(5000)});
    for (const TaskRequest& request : {with_audio(16000, 1, 5000), by_frames}) {
        RecordingSession session((StreamConfig{}));
        int checks = 0;
        // Answers false three times and true on the fourth call. With one check before each chunk,
        // three chunks pass and the fourth is never processed. The check is installed for this
        // scope only, so each request starts with a fresh count.
        const ScopedRunAbandonCheck client_gone([&] { return ++checks > 3; });
        EXPECT_THROW(feed_audio_stream(session, request, {}), RunAbandoned);
        // 5000 samples in chunks of 512 would make 9 full chunks and one of 392.
        EXPECT_EQ(session.chunks.size(), 3u);  // of 10
        EXPECT_FALSE(session.has_callback);
    }
}

TEST(FeedAudioStream, faults_are_reported_in_order_and_leave_no_handler) {
    StreamConfig zero;
    zero.chunk_samples = 0;
    RecordingSession zero_chunks(zero);
    // The sample rate is 0 as well, but the chunk size is the fault that must be reported.
    EXPECT_EQ(thrown_message([&] { feed_audio_stream(zero_chunks, with_audio(0, 1, 4), [](const StreamEvent&) {}); }),
              "streaming audio chunk size must be positive");
    EXPECT_FALSE(zero_chunks.has_callback);
    RecordingSession odd((StreamConfig{}));
    // 3 samples cannot be shared out over 2 channels. This is found before start_stream, so the
    // session is left untouched, whereas the request without audio below fails only once the
    // stream has started.
    EXPECT_EQ(thrown_message([&] { feed_audio_stream(odd, with_audio(16000, 2, 3), {}); }),
              "streaming audio input sample count must be divisible by channels");
    EXPECT_FALSE(odd.started);
    RecordingSession text_only((StreamConfig{}));
    EXPECT_EQ(thrown_message([&] { feed_audio_stream(text_only, TaskRequest{}, {}); }),
              "streaming audio input mode requires samples in audio_input, or an AudioChunkStream for a live source");
    EXPECT_TRUE(text_only.started);

    // A live source that delivers nothing yet says more follows is a fault, not something to wait for.
    RecordingSession stalled((StreamConfig{}));
    // Clearing the samples and returning true claims that more audio follows. A feed that simply
    // read again would loop forever on this source.
    app::AudioChunkStream empty_reads{{16000, 1}, [](int64_t, std::vector<float>& samples) {
                                          samples.clear();
                                          return true;
                                      }};
    EXPECT_EQ(thrown_message([&] { feed_audio_stream(stalled, TaskRequest{}, &empty_reads, {}); }),
              "streaming audio source delivered no samples before its end");
    EXPECT_FALSE(stalled.has_callback);
}

}  // namespace
}  // namespace quorvel::server
