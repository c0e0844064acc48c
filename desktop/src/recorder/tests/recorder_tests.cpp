// Sample conversion, resampling and WAV layout, and the recorder's state machine driven by a fake audio
// input whose stream delivers the blocks a test hands it.
#include <cmath>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "recorder/recorder.h"
#include "recorder/wav_encoding.h"

namespace halvane::recorder {
namespace {

// The tests check the audio arithmetic directly on small inputs, then run a real Recorder, with
// its own thread, on a fake device. A fixture configures the FakeInput and hands it to the
// Recorder, while the test keeps a shared State through which it feeds blocks and sees streams
// released. Blocks reach the recorder only between a successful start and the release of the
// stream, so a test must start before it delivers.
TEST(SampleConversion, formats_and_frame_averaging_follow_the_device_rules) {
    EXPECT_EQ(sample_to_i16(std::uint16_t{0}), -32768);
    EXPECT_EQ(sample_to_i16(std::uint16_t{32768}), 0);
    EXPECT_EQ(sample_to_i16(std::uint16_t{65535}), 32767);
    // Scaling truncates, so 0.5 * 32767 = 16383.5 becomes 16383. Values outside the range clamp
    // first, and the negative limit is -32767, not -32768.
    const std::pair<float, std::int16_t> floats[] = {{1.0f, 32767},   {-1.0f, -32767}, {2.5f, 32767},
                                                     {-7.0f, -32767}, {0.5f, 16383},   {NAN, 0}};
    for (auto [in, out] : floats) EXPECT_EQ(sample_to_i16(in), out) << in;

    // The average truncates toward zero: 401 / 2 gives 200, -401 / 2 gives -200 and -1 / 2 gives
    // 0. In the last row the 7 is a frame with one sample and is divided by 1, not by 2.
    const std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> stereo[] = {
        {{100, 301}, {200}}, {{-100, -301}, {-200}}, {{-1, 0}, {0}}, {{10, 20, 7}, {15, 7}}};
    for (const auto& [in, out] : stereo) {
        std::vector<std::int16_t> mono;
        append_mono_frames<std::int16_t>(in, 2, mono);
        EXPECT_EQ(mono, out);
    }
}

TEST(Resampling, keeps_16k_picks_every_third_at_48k_and_holds_the_last_sample) {
    std::vector<std::int16_t> ramp(4800);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    EXPECT_EQ(resample_to_16k(ramp, 16000), ramp);
    auto third = resample_to_16k(ramp, 48000);
    ASSERT_EQ(third.size(), 1600u);
    // Output k lies at input position 3k. If the division lands a hair below that, interpolation
    // and rounding still give the exact ramp value.
    for (std::size_t k = 0; k < third.size(); ++k) ASSERT_EQ(third[k], ramp[3 * k]);

    // One second of input must stay one second of output, even though 44100 is not a multiple of
    // 16000.
    EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>(44100, 5), 44100).size(), 16000u);
    // Upsampling 8 kHz: midpoints round half away from zero, the end holds the last value.
    EXPECT_EQ(resample_to_16k({0, 3, -3}, 8000), (std::vector<std::int16_t>{0, 2, 3, 0, -3, -3}));
}

// The last four expected bytes are the samples 1 and -2, low byte first, and the 4 after "data" is
// their size in bytes. An empty input must still produce a complete header.
TEST(WavEncoding, writes_the_exact_44_byte_header_and_little_endian_samples) {
    auto wav = encode_wav({1, -2});
    const std::uint8_t expected[] = {
        'R',  'I',  'F', 'F', 40,   0,    0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1,    0,
        0x80, 0x3e, 0,   0,   0x00, 0x7d, 0, 0, 2,   0,   16,  0,   'd', 'a', 't', 'a', 4,  0, 0, 0, 1, 0, 0xfe, 0xff};
    EXPECT_EQ(wav, std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
    EXPECT_EQ(encode_wav({}).size(), 44u);
}

// A fake device: its configuration and failures are set by the test; `deliver` feeds the running stream.
class FakeInput : public AudioInput {
public:
    // Shared by the test, the input and its stream, so it can be inspected after the recorder has
    // destroyed the stream. The lock is needed because the test delivers on its own thread while
    // the recorder thread starts and releases streams.
    struct State {
        std::mutex lock;
        BlockCallback on_block;
        bool running = false;
        int streams_released = 0;
    };

    class Stream : public InputStream {
    public:
        Stream(std::shared_ptr<State> state, std::optional<std::string> start_error)
            : state_(std::move(state)), start_error_(std::move(start_error)) {}
        // Taking the lock waits for a delivery in progress. Clearing on_block then drops the
        // callback, which points into a capture about to be freed.
        ~Stream() override {
            std::lock_guard guard(state_->lock);
            state_->running = false;
            state_->on_block = nullptr;
            ++state_->streams_released;
        }
        std::optional<std::string> start() override {
            // A failed start leaves running false, so deliver would drop any block.
            if (start_error_) return start_error_;
            std::lock_guard guard(state_->lock);
            state_->running = true;
            return std::nullopt;
        }

    private:
        std::shared_ptr<State> state_;
        std::optional<std::string> start_error_;
    };

    explicit FakeInput(std::shared_ptr<State> state) : state(std::move(state)) {}

    bool has_default_input() override { return device_present; }
    std::variant<InputConfig, std::string> default_input_config() override {
        if (config_error) return *config_error;
        return config;
    }
    std::variant<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig&,
                                                                               BlockCallback on_block,
                                                                               StreamErrorCallback) override {
        // Returns before the callback is stored or a stream exists, as for a device that refuses
        // to open.
        if (build_error) return *build_error;
        std::lock_guard guard(state->lock);
        state->on_block = std::move(on_block);
        return std::unique_ptr<InputStream>(std::make_unique<Stream>(state, start_error));
    }

    std::shared_ptr<State> state;
    bool device_present = true;
    // Mono 16-bit samples at 16000 Hz need neither averaging nor resampling, so by default the WAV
    // holds exactly the delivered samples.
    InputConfig config{1, 16000, SampleFormat::I16};
    std::optional<std::string> config_error, build_error, start_error;
};

// Invokes the recorder's callback on the test thread, so the samples are in the capture's buffer
// by the time this returns. It holds state.lock while the callback takes the buffer lock; the
// recorder must therefore not release a stream while holding the buffer lock.
template <typename Sample>
void deliver(FakeInput::State& state, const std::vector<Sample>& samples) {
    std::lock_guard guard(state.lock);
    if (!state.running || !state.on_block) return;
    state.on_block(std::as_bytes(std::span(samples)));
}

struct RecorderFixture {
    std::shared_ptr<FakeInput::State> state = std::make_shared<FakeInput::State>();
    FakeInput* input = nullptr;
    std::unique_ptr<Recorder> recorder;

    explicit RecorderFixture(const std::function<void(FakeInput&)>& configure = {}) {
        auto fake = std::make_unique<FakeInput>(state);
        input = fake.get();
        // Must run before the move below: from then on the recorder thread reads these settings
        // without a lock.
        if (configure) configure(*fake);
        recorder = std::make_unique<Recorder>(std::move(fake));
    }
};

// The "<wav>" placeholder differs from every error text, so an unexpected success fails the
// comparison with a readable message.
std::string error_of(const std::variant<RecordedWav, std::string>& result) {
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "<wav>";
}

// Each row makes handle_start give up at a different check. The stop that follows proves that the
// failed start left no capture behind.
TEST(Recorder, start_failures_give_their_texts_and_leave_it_idle) {
    struct Case {
        std::function<void(FakeInput&)> configure;
        std::string error;
    };
    const Case cases[] = {
        {[](FakeInput& f) { f.device_present = false; }, "no microphone found \u2014 is one connected and allowed?"},
        {[](FakeInput& f) { f.config.channels = 0; }, "no microphone found \u2014 is one connected and allowed?"},
        {[](FakeInput& f) { f.config_error = "gone"; }, "microphone config: gone"},
        {[](FakeInput& f) { f.config.format = SampleFormat::I32; }, "unsupported sample format I32"},
        {[](FakeInput& f) { f.build_error = "busy"; }, "open capture stream: busy"},
        {[](FakeInput& f) { f.start_error = "denied"; }, "start capture: denied"},
    };
    for (const Case& c : cases) {
        RecorderFixture fixture(c.configure);
        EXPECT_EQ(fixture.recorder->start(), c.error);
        EXPECT_EQ(error_of(fixture.recorder->stop()), "not recording");
    }
}

TEST(Recorder, a_second_start_keeps_the_capture_and_one_stop_returns_all_of_it) {
    RecorderFixture fixture;
    EXPECT_EQ(error_of(fixture.recorder->stop()), "not recording");
    ASSERT_EQ(fixture.recorder->start(), std::nullopt);
    // 1000 + 600 samples reach the 1600 minimum exactly. The first block counts up from 0 and the
    // second down from -1, so a lost or swapped block would show.
    std::vector<std::int16_t> first(1000), second(600);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::int16_t>(i);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>(-1 - static_cast<int>(i));
    deliver(*fixture.state, first);
    EXPECT_EQ(fixture.recorder->start(), "already recording");
    deliver(*fixture.state, second);

    auto wav = std::get<RecordedWav>(fixture.recorder->stop());
    // 44 header bytes plus 1600 samples of 2 bytes.
    ASSERT_EQ(wav.size(), 3244u);
    std::vector<std::int16_t> samples(1600);
    // The copy reads the samples in the host's byte order, so the comparison expects a
    // little-endian machine.
    std::memcpy(samples.data(), wav.data() + 44, 3200);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(samples, first);
    // Just one release shows that the refused second start did not replace the running stream.
    EXPECT_EQ(fixture.state->streams_released, 1);
    EXPECT_EQ(error_of(fixture.recorder->stop()), "not recording");
}

TEST(Recorder, too_short_captures_are_refused_and_end_the_capture) {
    RecorderFixture fixture;
    ASSERT_EQ(fixture.recorder->start(), std::nullopt);
    // One sample below the minimum. The second stop then shows that the refusal discarded the
    // capture.
    deliver(*fixture.state, std::vector<std::int16_t>(1599, 7));
    EXPECT_EQ(error_of(fixture.recorder->stop()), "the recording was too short \u2014 no audio was captured");
    EXPECT_EQ(error_of(fixture.recorder->stop()), "not recording");
}

TEST(Recorder, stereo_float_at_48k_becomes_16k_mono) {
    RecorderFixture fixture([](FakeInput& f) { f.config = {2, 48000, SampleFormat::F32}; });
    ASSERT_EQ(fixture.recorder->start(), std::nullopt);
    // 4800 stereo frames, which at a ratio of 1/3 become 1600 output samples.
    std::vector<float> frames(2 * 4800);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        frames[i] = 0.5f;
        frames[i + 1] = -0.5f;
    }
    // Only frame 0 is loud: (32767 + 32767) / 2 = 32767. The others average 16383 and -16383 to 0,
    // and output 1 reads input frame 3, hence the expected 0.
    frames[0] = 1.0f;
    frames[1] = 1.0f;
    deliver(*fixture.state, frames);
    auto wav = std::get<RecordedWav>(fixture.recorder->stop());
    ASSERT_EQ(wav.size(), 44u + 2 * 1600);
    std::int16_t first = 0, second = 0;
    std::memcpy(&first, wav.data() + 44, 2);
    std::memcpy(&second, wav.data() + 46, 2);
    EXPECT_EQ(first, 32767);
    EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace halvane::recorder
