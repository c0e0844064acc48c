// One pa_simple playback stream per sound, drained before it is released.
#include "platform/posix/pulse_output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <iostream>
#include <memory>

namespace halvane {
namespace {

struct SimpleDeleter {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

}  // namespace

void play_mono_f32(const std::vector<float>& samples, std::uint32_t rate_hz) {
    if (samples.empty() || rate_hz == 0) return;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_hz, 1};
    int error = 0;
    std::unique_ptr<pa_simple, SimpleDeleter> stream(
        pa_simple_new(nullptr, "halvane", PA_STREAM_PLAYBACK, nullptr, "cue", &spec, nullptr, nullptr, &error));
    if (!stream) return;  // no output: the cue is skipped silently
    if (pa_simple_write(stream.get(), samples.data(), samples.size() * sizeof(float), &error) < 0 ||
        pa_simple_drain(stream.get(), &error) < 0) {
        std::cerr << "[halvane] cue output error: " << pa_strerror(error) << "\n";
    }
}

}  // namespace halvane
