// Shared pieces of the tests that run the synthetic SenseVoice package: its loaded model (loaded once
// per test program), sessions made from it, and deterministic test audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/voice_model_interfaces.h"
#include "models/sense_asr/sense_asr_loader.h"

namespace sense_asr_test {

// SENSE_ASR_TEST_PACKAGE is a macro this header doesn't define; a test program including it needs
// the definition from its build.
inline engine::runtime::ModelLoadRequest package_request() {
    engine::runtime::ModelLoadRequest request;
    request.model_path = SENSE_ASR_TEST_PACKAGE;
    return request;
}

// The function-local static loads on the first call, and since the function is inline, all source
// files of a program share the one model. If loading throws, the static stays uninitialized and
// the next call tries again.
inline const engine::runtime::ILoadedVoiceModel& loaded_model() {
    static const std::unique_ptr<engine::runtime::ILoadedVoiceModel> model =
        engine::community_models::sense_asr::make_sense_asr_loader()->load(package_request());
    return *model;
}

// The caller owns the session; the model it comes from lives until program exit.
inline std::unique_ptr<engine::runtime::IVoiceTaskSession> make_session(engine::runtime::RunMode mode,
                                                                        engine::runtime::OptionMap values = {}) {
    engine::runtime::SessionOptions options;
    options.threads = 2;
    options.values = std::move(values);
    return loaded_model().create_session({engine::runtime::VoiceTaskKind::Asr, mode}, options);
}

// Gliding tones with pauses: changes over time so that the model's positions differ.
inline engine::runtime::AudioBuffer test_audio(double seconds, int32_t rate_hz = 16000, int32_t channels = 1) {
    engine::runtime::AudioBuffer audio;
    audio.sample_rate = rate_hz;
    audio.channels = channels;
    // Rounding keeps a product that falls just below a whole number from losing a frame.
    const auto frames = static_cast<int64_t>(std::llround(seconds * rate_hz));
    audio.samples.resize(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate_hz;
        // Each 1.3 s cycle has 1.0 s at full level and 0.3 s at 5 percent, so 5 s of audio is
        // quiet from 1.0 to 1.3, 2.3 to 2.6, 3.6 to 3.9 and from 4.9 on.
        const double envelope = std::fmod(t, 1.3) < 1.0 ? 1.0 : 0.05;
        // The amplitudes add up to at most 0.4, so samples stay well inside [-1, 1].
        const double value = envelope * (0.3 * std::sin(2 * M_PI * (200 + 150 * std::sin(t * 1.7)) * t) +
                                         0.1 * std::sin(2 * M_PI * 1200 * t));
        for (int32_t c = 0; c < channels; ++c) {
            audio.samples[static_cast<size_t>(i * channels + c)] = static_cast<float>(value);
        }
    }
    return audio;
}

// Returning a fixed text when nothing was thrown makes a missing error fail the caller's string
// comparison. Exceptions not derived from std::exception pass through.
inline std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

}  // namespace sense_asr_test
