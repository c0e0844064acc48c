// SenseVoice's front end: one mono recording to 560-wide low-frame-rate rows (80 log-mel energies
// stacked seven at a time, one row every 60 ms), the matrix type shared with the encoder, and the
// SENSE_ASR_DUMP_FBANK diagnostic. Stateless and re-entrant.
#pragma once

#include <cstdint>
#include <vector>

#include "models/sense_asr/sense_asr_assets.h"

namespace engine::community_models::sense_asr {

// Row-major float matrix: row r starts at values[r * cols].
struct SenseVoiceMatrix {
    std::vector<float> values;
    int64_t rows = 0;
    int64_t cols = 0;
};

// A copy of `source`; throws "SenseVoice frontend dimensions must be positive" unless the rate and
// the five integer sizes are all above 0.
SenseVoiceFrontendConfig validated_frontend_config(const SenseVoiceFrontendConfig& source);

// The shortest audio that gives one feature row: one analysis frame, in seconds.
double shortest_feature_audio_sec(const SenseVoiceFrontendConfig& config);

// Features of mono `samples` at `sample_rate_hz` (resampled linearly to 16000 Hz first when needed):
// rows = LFR frames, cols = num_mels * lfr_m. Throws "SenseVoice frontend requires a positive sample
// rate" for a rate below 1; filterbank and resampler failures pass through.
SenseVoiceMatrix compute_sense_voice_features(const SenseVoiceFrontendConfig& config, const std::vector<float>& samples,
                                              int32_t sample_rate_hz);

}  // namespace engine::community_models::sense_asr
