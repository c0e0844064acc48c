// The microphone recorder: one thread, "hv-recorder", owns the audio input for the life of the recorder and
// handles Start and Stop commands one at a time, in arrival order. A capture keeps one averaged 16-bit mono
// sample per device frame; Stop resamples it to 16000 Hz and returns a `RecordedWav`.
//
// Thread safety: `start` and `stop` may be called from any thread; they block until the recorder thread has
// answered, so callers run them on the blocking pool. The free functions `recorder::start`/`recorder::stop`
// use one process-wide recorder on the PulseAudio layer, created on first use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/posix/audio_input.h"

namespace halvane::recorder {

using RecordedWav = std::vector<std::uint8_t>;

// Captures shorter than this many device-rate samples are refused as "too short".
inline constexpr std::size_t min_capture_samples = 1600;

class Recorder {
public:
    explicit Recorder(std::unique_ptr<AudioInput> input);
    ~Recorder();  // ends the thread and releases any running capture
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::optional<std::string> start();
    std::variant<RecordedWav, std::string> stop();

private:
    struct ActiveCapture;
    using Task = std::function<void()>;

    void run();
    void post(Task task);
    std::optional<std::string> handle_start();
    std::variant<RecordedWav, std::string> handle_stop();

    std::unique_ptr<AudioInput> input_;
    std::unique_ptr<ActiveCapture> capture_;  // touched by the recorder thread only
    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::deque<Task> queue_;
    bool closing_ = false;
    std::thread thread_;
};

// The process-wide recorder (PulseAudio default source).
std::optional<std::string> start();
std::variant<RecordedWav, std::string> stop();

}  // namespace halvane::recorder
