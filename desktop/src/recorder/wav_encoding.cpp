// Sample conversion, linear resampling and WAV building for the recorder.
#include "recorder/wav_encoding.h"

#include <algorithm>
#include <cmath>

#include "audio/wav_file.h"

namespace halvane::recorder {

// Device samples are brought to signed 16-bit, stretched or shrunk to 16000 Hz, then written as
// bytes under a WAV header. The steps are independent functions without shared state; the recorder
// calls them in that order.
std::int16_t sample_to_i16(std::int16_t sample) {
    return sample;
}

std::int16_t sample_to_i16(std::uint16_t sample) {
    return static_cast<std::int16_t>(static_cast<std::int32_t>(sample) - 32768);
}

std::int16_t sample_to_i16(float sample) {
    if (std::isnan(sample)) return 0;
    float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

std::vector<std::int16_t> resample_to_16k(const std::vector<std::int16_t>& samples, std::uint32_t rate_hz) {
    // A rate of 0 also returns the input as it is, which keeps the divisions below defined.
    if (rate_hz == wav_rate_hz || rate_hz == 0) return samples;
    const std::size_t n = samples.size();
    const double ratio = static_cast<double>(wav_rate_hz) / rate_hz;
    // Truncates, so 100 samples at 44100 Hz give 36, not 36.28.
    const auto m = static_cast<std::size_t>(static_cast<double>(n) * ratio);
    std::vector<std::int16_t> out(m);
    for (std::size_t k = 0; k < m; ++k) {
        double pos = static_cast<double>(k) / ratio;
        auto i = static_cast<std::size_t>(std::floor(pos));
        double a = i < n ? samples[i] : 0.0;
        // Past the last sample b equals a, so the slope is zero.
        double b = i + 1 < n ? samples[i + 1] : a;
        double v = std::round((b - a) * (pos - static_cast<double>(i)) + a);
        out[k] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

std::vector<std::uint8_t> encode_wav(const std::vector<std::int16_t>& samples_16k) {
    std::vector<std::uint8_t> data;
    data.reserve(samples_16k.size() * 2);
    for (std::int16_t sample : samples_16k) {
        data.push_back(static_cast<std::uint8_t>(sample));
        // Going through unsigned keeps the sign out of the shift: -2 is 0xFFFE and gives 0xFE,
        // then 0xFF.
        data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
    return audio::write_wav({{}, wav_rate_hz, 1, 16}, data);
}

}  // namespace halvane::recorder
