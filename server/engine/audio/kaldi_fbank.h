// Kaldi-compatible log-mel filterbank energies, stacked into low-frame-rate (LFR) rows and optionally
// normalised with CMVN vectors: the feature front end of the speech recogniser.
//
// Frames start every hop samples and lie wholly inside the input (no padding, no centring, no dither,
// no energy term). Each frame is scaled, has its mean removed, is pre-emphasised, windowed, zero-padded
// to a power of two and transformed; triangular mel filters over the power spectrum give the energies,
// whose natural logarithm is floored at float epsilon.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Every value other than Povey selects Hamming.
enum class KaldiWindowKind : int32_t { Hamming = 0, Povey = 1 };

// Every field must be set by the caller; the zero defaults do not pass the checks.
struct KaldiFbankConfig {
    int32_t sample_rate = 0;  // Hz
    int32_t num_mels = 0;     // at least 4
    float frame_length_ms = 0.0f;
    float frame_shift_ms = 0.0f;
    KaldiWindowKind window = KaldiWindowKind::Hamming;
    int32_t lfr_m = 0;         // consecutive frames stacked into one LFR row
    int32_t lfr_n = 0;         // frames between LFR rows
    float preemphasis = 0.0f;  // 0..1; 0 switches it off
    float low_freq = 0.0f;     // Hz
    float high_freq = 0.0f;    // Hz; 0 or below: sample_rate / 2 plus this value
    bool remove_dc_offset = false;
    bool scale_to_int16 = false;  // multiply samples by 32768 first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // dim values, added to each LFR row
    std::vector<float> cmvn_scale;  // dim values, multiplied in after the shift
};

struct KaldiFbankFeatures {
    int32_t frames = 0;         // LFR rows
    int32_t dim = 0;            // num_mels * lfr_m, set even without rows
    std::vector<float> values;  // frames * dim, row-major
};

// The Povey window of `size` samples from a process-wide cache: each size is computed once and kept
// until the process ends, so the reference stays valid. Thread-safe. Throws std::runtime_error
// "Kaldi Povey window size must be positive".
const std::vector<float>& kaldi_povey_window(int64_t size);

// Features of mono `samples` at config.sample_rate. Input shorter than one frame gives no rows and no
// error. LFR row r stacks log-mel rows r * lfr_n - (lfr_m - 1) / 2 + j for j = 0..lfr_m - 1, clamped to
// the available rows. Runs on the calling thread.
// Throws std::runtime_error with a "Kaldi fbank ..." message for an invalid configuration or sizes
// beyond the supported range; nothing is computed before the configuration is checked. Thread-safe.
KaldiFbankFeatures compute_kaldi_fbank_lfr(const std::vector<float>& samples, const KaldiFbankConfig& config);

}  // namespace engine::audio
