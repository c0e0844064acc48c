// The filterbank settings SenseVoice was trained with (Hamming window, 16-bit sample scale, DC
// removal, no mean/variance normalisation) and the packing of the result.
#include "models/sense_asr/sense_voice_frontend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/audio/kaldi_fbank.h"
#include "engine/audio/linear_resampler.h"

namespace engine::community_models::sense_asr {
namespace {

// Turns a mono recording into the feature rows that the encoder takes. Samples at another rate are
// first resampled to 16000 Hz, then one call computes the filterbank and stacks the frames, and
// its values are moved into the matrix instead of copied. When an environment variable is set, the
// first rows are also printed to stderr.
constexpr int32_t kFrontendRateHz = 16000;
constexpr int64_t kDumpRows = 10;

void dump_features(const SenseVoiceMatrix& features) {
    const int64_t rows = std::min(features.rows, kDumpRows);
    for (int64_t r = 0; r < rows; ++r) {
        std::string line = "fb " + std::to_string(r) + ": ";
        // The longest finite float takes 46 characters here (sign, 39 digits, point, four
        // decimals, space), so 64 bytes hold it with its terminating zero.
        char value[64];
        for (int64_t c = 0; c < features.cols; ++c) {
            std::snprintf(value, sizeof(value), "%.4f ",
                          static_cast<double>(features.values[static_cast<size_t>(r * features.cols + c)]));
            line += value;
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace

SenseVoiceFrontendConfig validated_frontend_config(const SenseVoiceFrontendConfig& source) {
    // Only the integer sizes are tested; preemphasis, low_freq and high_freq are passed on as they
    // are.
    if (source.sample_rate <= 0 || source.num_mels <= 0 || source.frame_length_ms <= 0 || source.frame_shift_ms <= 0 ||
        source.lfr_m <= 0 || source.lfr_n <= 0) {
        throw std::runtime_error("SenseVoice frontend dimensions must be positive");
    }
    return source;
}

double shortest_feature_audio_sec(const SenseVoiceFrontendConfig& config) {
    // Dividing by a double keeps the fraction: 25 ms gives 0.025, where integer division would
    // give 0.
    return static_cast<double>(config.frame_length_ms) / 1000.0;
}

SenseVoiceMatrix compute_sense_voice_features(const SenseVoiceFrontendConfig& config, const std::vector<float>& samples,
                                              int32_t sample_rate_hz) {
    if (sample_rate_hz < 1) {
        throw std::runtime_error("SenseVoice frontend requires a positive sample rate");
    }
    const std::vector<float> at_16k = sample_rate_hz == kFrontendRateHz
                                          ? samples
                                          : audio::resample_linear_mono(samples, sample_rate_hz, kFrontendRateHz);

    audio::KaldiFbankConfig fbank;
    fbank.sample_rate = config.sample_rate;
    fbank.num_mels = static_cast<int32_t>(config.num_mels);
    fbank.lfr_m = static_cast<int32_t>(config.lfr_m);
    fbank.lfr_n = static_cast<int32_t>(config.lfr_n);
    fbank.frame_length_ms = static_cast<float>(config.frame_length_ms);
    fbank.frame_shift_ms = static_cast<float>(config.frame_shift_ms);
    fbank.window = audio::KaldiWindowKind::Hamming;
    fbank.preemphasis = config.preemphasis;
    fbank.low_freq = config.low_freq;
    fbank.high_freq = config.high_freq;
    fbank.remove_dc_offset = true;
    fbank.scale_to_int16 = true;
    fbank.apply_cmvn = false;

    audio::KaldiFbankFeatures computed = audio::compute_kaldi_fbank_lfr(at_16k, fbank);
    SenseVoiceMatrix features;
    // Only the value buffer is moved out; frames and dim are plain numbers and can still be read
    // afterwards.
    features.values = std::move(computed.values);
    features.rows = computed.frames;
    features.cols = computed.dim;
    // Only the variable's presence is tested, so even an empty value turns the dump on. It is
    // looked up again on each call that yields rows.
    if (features.rows > 0 && std::getenv("SENSE_ASR_DUMP_FBANK") != nullptr) {
        dump_features(features);
    }
    return features;
}

}  // namespace engine::community_models::sense_asr
