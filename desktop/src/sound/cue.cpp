// Cue synthesis (a linear frequency sweep with a phase that is never wrapped) and the fire-and-forget player.
#include "sound/cue.h"

#include <cmath>
#include <thread>

#include "platform/posix/pulse_output.h"

namespace halvane::sound {
namespace {

// PulseAudio converts to the device's own rate; synthesising at a common device rate avoids that step.
constexpr std::uint32_t cue_rate_hz = 48000;

}  // namespace

std::vector<float> synthesize_cue(const Cue& cue, std::uint32_t rate_hz) {
    const auto rate = static_cast<float>(rate_hz);
    const auto n = static_cast<std::uint32_t>(static_cast<float>(cue.duration_ms) * rate / 1000.0f);
    if (n == 0) return {};
    auto fade = static_cast<std::uint32_t>(rate * 0.008f);
    fade = std::min(fade, n / 2);
    // One sample leaves no room for a fade: keep it at one sample so that nothing divides by zero.
    fade = std::max(fade, 1u);
    std::vector<float> samples;
    samples.reserve(n);
    float phase = 0.0f;
    const auto count = static_cast<float>(n);
    const auto fade_length = static_cast<float>(fade);
    for (std::uint32_t i = 0; i < n; ++i) {
        float frequency = (static_cast<float>(i) / count) * (cue.end_hz - cue.start_hz) + cue.start_hz;
        phase += frequency * 6.2831855f / rate;
        float v = std::sin(phase) * 0.22f;
        if (i < fade) v *= static_cast<float>(i) / fade_length;
        if (i >= n - fade) v *= static_cast<float>(n - i) / fade_length;
        samples.push_back(v);
    }
    return samples;
}

void start_cue(const Cue& cue) {
    try {
        std::thread([cue] {
            std::vector<float> samples = synthesize_cue(cue, cue_rate_hz);
            if (samples.empty()) return;
            play_mono_f32(samples, cue_rate_hz);
        }).detach();
    } catch (const std::system_error&) {
        // No thread for a cue: dictation goes on without the sound.
    }
}

}  // namespace halvane::sound
