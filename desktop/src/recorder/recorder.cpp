// The recorder thread, its command queue and the capture state machine (idle / capturing).
#include "recorder/recorder.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <future>
#include <iostream>
#include <string_view>

#include "platform/posix/pulse_input.h"
#include "recorder/wav_encoding.h"

namespace halvane::recorder {
namespace {

// Requests and audio meet in one ActiveCapture. start and stop wrap handle_start and handle_stop
// in closures, queue them and wait on a future while run executes them on the recorder thread. A
// set capture_ means capturing and a null one means idle, so both handlers decide by that pointer
// alone. While a stream runs, its block callback converts device samples to mono and appends them
// to the capture's buffer; handle_stop releases the stream first, then takes the buffer, resamples
// it and encodes it.
constexpr std::array<std::string_view, 10> format_names = {"I8",  "I16", "I32", "I64", "U8",
                                                           "U16", "U32", "U64", "F32", "F64"};

// Reinterprets a raw block as samples; a trailing partial sample is ignored.
template <typename Sample>
std::vector<Sample> samples_of(std::span<const std::byte> block) {
    // Integer division drops the partial sample: a 7-byte block read as 16-bit samples gives 3.
    // Copying the bytes avoids relying on the block's alignment.
    std::vector<Sample> samples(block.size() / sizeof(Sample));
    if (!samples.empty()) std::memcpy(samples.data(), block.data(), samples.size() * sizeof(Sample));
    return samples;
}

std::string_view sample_format_name(SampleFormat format) {
    // The enum value is used directly as an index, so format_names must stay in the order of the
    // SampleFormat values.
    return format_names[static_cast<std::size_t>(format)];
}

}  // namespace

struct Recorder::ActiveCapture {
    // Guards buffer between the block callbacks that append to it and handle_stop, which takes it.
    std::mutex buffer_lock;
    std::vector<std::int16_t> buffer;  // mono, at the device rate
    std::uint32_t sample_rate_hz = 0;
    std::unique_ptr<InputStream> stream;  // released before the buffer, so no callback outlives it
};

Recorder::Recorder(std::unique_ptr<AudioInput> input) : input_(std::move(input)) {
    // Started in the constructor body, once the other members exist, because run uses the queue,
    // its lock and capture_ at once.
    thread_ = std::thread([this] {
        // Linux limits thread names to 15 characters plus the terminator; a longer one is refused.
        pthread_setname_np(pthread_self(), "hv-recorder");
        run();
    });
}

Recorder::~Recorder() {
    {
        std::lock_guard guard(queue_lock_);
        // Set under the lock so that run cannot miss it between testing its condition and going to
        // sleep.
        closing_ = true;
    }
    queue_ready_.notify_all();
    thread_.join();
}

void Recorder::run() {
    while (true) {
        Task task;
        {
            std::unique_lock guard(queue_lock_);
            queue_ready_.wait(guard, [this] { return closing_ || !queue_.empty(); });
            // Leaves only when closing and drained, so commands queued before the shutdown still
            // run and their callers get an answer.
            if (queue_.empty()) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without queue_lock_, so a slow device call does not hold up threads that are
        // posting.
        task();
    }
    if (capture_) capture_->stream.reset();
    capture_.reset();
}

void Recorder::post(Task task) {
    {
        std::lock_guard guard(queue_lock_);
        queue_.push_back(std::move(task));
    }
    queue_ready_.notify_one();
}

std::optional<std::string> Recorder::start() {
    std::promise<std::optional<std::string>> reply;
    auto answer = reply.get_future();
    // The closure refers to the local reply, which is why this method must wait for the answer.
    // Calling it from the recorder thread would wait forever, as the task would sit behind the one
    // that is waiting.
    post([this, &reply] { reply.set_value(handle_start()); });
    return answer.get();
}

std::variant<RecordedWav, std::string> Recorder::stop() {
    std::promise<std::variant<RecordedWav, std::string>> reply;
    auto answer = reply.get_future();
    post([this, &reply] { reply.set_value(handle_stop()); });
    return answer.get();
}

std::optional<std::string> Recorder::handle_start() {
    if (capture_) return "already recording";
    const std::string no_microphone = "no microphone found \u2014 is one connected and allowed?";
    if (!input_->has_default_input()) return no_microphone;
    auto config_or_error = input_->default_input_config();
    if (auto* error = std::get_if<std::string>(&config_or_error)) return "microphone config: " + *error;
    InputConfig config = std::get<InputConfig>(config_or_error);
    // A device without channels (or without a rate) has nothing to capture: treat it as no microphone.
    if (config.channels == 0 || config.sample_rate_hz == 0) return no_microphone;

    auto capture = std::make_unique<ActiveCapture>();
    capture->sample_rate_hz = config.sample_rate_hz;
    // Callbacks use this raw pointer rather than capture_, so blocks that arrive before capture_
    // is set still find the buffer. Moving the unique_ptr later leaves the object at the same
    // address.
    ActiveCapture* target = capture.get();
    const std::size_t channels = config.channels;
    BlockCallback on_block;
    switch (config.format) {
        case SampleFormat::I16:
            on_block = [target, channels](std::span<const std::byte> block) {
                auto samples = samples_of<std::int16_t>(block);
                std::lock_guard guard(target->buffer_lock);
                append_mono_frames<std::int16_t>(samples, channels, target->buffer);
            };
            break;
        case SampleFormat::U16:
            on_block = [target, channels](std::span<const std::byte> block) {
                auto samples = samples_of<std::uint16_t>(block);
                std::lock_guard guard(target->buffer_lock);
                append_mono_frames<std::uint16_t>(samples, channels, target->buffer);
            };
            break;
        case SampleFormat::F32:
            on_block = [target, channels](std::span<const std::byte> block) {
                auto samples = samples_of<float>(block);
                std::lock_guard guard(target->buffer_lock);
                append_mono_frames<float>(samples, channels, target->buffer);
            };
            break;
        default:
            return "unsupported sample format " + std::string(sample_format_name(config.format));
    }
    auto on_error = [](const std::string& error) { std::cerr << "[halvane] capture error: " << error << "\n"; };
    auto stream_or_error = input_->build_input_stream(config, std::move(on_block), on_error);
    if (auto* error = std::get_if<std::string>(&stream_or_error)) return "open capture stream: " + *error;
    capture->stream = std::move(std::get<std::unique_ptr<InputStream>>(stream_or_error));
    if (auto error = capture->stream->start()) {
        capture->stream.reset();
        return "start capture: " + *error;
    }
    capture_ = std::move(capture);
    return std::nullopt;
}

std::variant<RecordedWav, std::string> Recorder::handle_stop() {
    if (!capture_) return std::string("not recording");
    // Emptying capture_ first makes the recorder idle on every path below, including the too-short
    // refusal.
    std::unique_ptr<ActiveCapture> capture = std::move(capture_);
    capture->stream.reset();
    std::vector<std::int16_t> samples;
    {
        std::lock_guard guard(capture->buffer_lock);
        samples.swap(capture->buffer);
    }
    // Counted before resampling, so the shortest accepted time depends on the device: 1600 samples
    // are 100 ms at 16000 Hz but about 33 ms at 48000 Hz.
    if (samples.size() < min_capture_samples) {
        return std::string("the recording was too short \u2014 no audio was captured");
    }
    return encode_wav(resample_to_16k(samples, capture->sample_rate_hz));
}

namespace {

Recorder& process_recorder() {
    // Built on the first call, which also starts its thread; destruction at process exit joins it.
    static Recorder recorder(make_pulse_input());
    return recorder;
}

}  // namespace

std::optional<std::string> start() {
    return process_recorder().start();
}

std::variant<RecordedWav, std::string> stop() {
    return process_recorder().stop();
}

}  // namespace halvane::recorder
