// Offline segmentation: a hysteresis over window probabilities (speech starts at the threshold and
// ends after enough windows below the lower silence threshold), splits of over-long segments at a
// silence, dropping of short bursts, then padding that lets close neighbours meet halfway.
#include "models/silero_vad/silero_vad_segments.h"

#include <algorithm>

#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"
#include "models/silero_vad/silero_vad_architecture.h"

namespace engine::models::silero_vad {
namespace {

// A candidate split point of an over-long segment: a silence inside it.
struct PossibleEnd {
    int64_t position = 0;
    int64_t silence = 0;
};

void apply_padding(std::vector<SampleRange>& segments, int64_t pad, int64_t audio_length) {
    if (segments.empty()) {
        return;
    }
    segments.front().start = std::max<int64_t>(0, segments.front().start - pad);
    for (size_t k = 0; k < segments.size(); ++k) {
        if (k + 1 == segments.size()) {
            segments[k].end = std::min(audio_length, segments[k].end + pad);
            continue;
        }
        const int64_t gap = segments[k + 1].start - segments[k].end;
        if (gap < 2 * pad) {
            segments[k].end += gap / 2;
            segments[k + 1].start = std::max<int64_t>(0, segments[k + 1].start - gap / 2);
        } else {
            segments[k].end = std::min(audio_length, segments[k].end + pad);
            segments[k + 1].start = std::max<int64_t>(0, segments[k + 1].start - pad);
        }
    }
}

}  // namespace

SileroVADOptions parse_silero_vad_options(const runtime::OptionMap& values, const SileroVADOptions& defaults) {
    SileroVADOptions options = defaults;
    options.threshold = runtime::option_float(values, {"threshold"}).value_or(options.threshold);
    options.min_speech_duration_ms =
        runtime::option_int(values, {"min_speech_duration_ms"}).value_or(options.min_speech_duration_ms);
    options.min_silence_duration_ms =
        runtime::option_int(values, {"min_silence_duration_ms"}).value_or(options.min_silence_duration_ms);
    options.speech_pad_ms = runtime::option_int(values, {"speech_pad_ms"}).value_or(options.speech_pad_ms);
    options.max_speech_duration_s =
        runtime::option_float(values, {"max_speech_duration_s"}).value_or(options.max_speech_duration_s);
    options.neg_threshold = runtime::option_float(values, {"neg_threshold"}).value_or(options.neg_threshold);
    options.min_silence_at_max_speech_ms =
        runtime::option_int(values, {"min_silence_at_max_speech_ms"}).value_or(options.min_silence_at_max_speech_ms);
    if (const auto text = runtime::option_string(values, {"use_max_poss_sil_at_max_speech"})) {
        options.use_max_poss_sil_at_max_speech = runtime::parse_bool_option(*text, "use_max_poss_sil_at_max_speech");
    }
    // A negative pad moves segment ends before their starts, and a limit of no length cuts speech at
    // every window: neither describes segments a client could use.
    if (options.speech_pad_ms < 0) {
        throw runtime::RequestRefusal("speech_pad_ms must be >= 0");
    }
    if (!(options.max_speech_duration_s > 0.0f)) {
        throw runtime::RequestRefusal("max_speech_duration_s must be positive");
    }
    return options;
}

float effective_neg_threshold(const SileroVADOptions& options) {
    if (options.neg_threshold >= 0.0f) {
        return options.neg_threshold;
    }
    return std::max(options.threshold - 0.15f, 0.01f);
}

std::vector<SampleRange> compute_speech_segments(const std::vector<float>& probabilities, int64_t audio_length,
                                                 int32_t sample_rate_hz, const SileroVADOptions& options) {
    const int64_t rate = sample_rate_hz;
    const int64_t min_speech = int64_t{options.min_speech_duration_ms} * rate / 1000;
    const int64_t pad = int64_t{options.speech_pad_ms} * rate / 1000;
    // A limit is a request's finite number of seconds, whose count of samples can pass the 64-bit range;
    // held within +-2^62, it stays longer (or shorter) than any recording and leaves room for the padding.
    constexpr float kSampleLimit = 4611686018427387904.0f;
    const auto max_speech_samples = static_cast<int64_t>(
        std::clamp(static_cast<float>(rate) * options.max_speech_duration_s, -kSampleLimit, kSampleLimit));
    const int64_t max_speech = max_speech_samples - 2 * pad - window_samples;
    const int64_t min_silence = int64_t{options.min_silence_duration_ms} * rate / 1000;
    const int64_t min_silence_at_max = int64_t{options.min_silence_at_max_speech_ms} * rate / 1000;
    const float neg = effective_neg_threshold(options);
    const bool split_at_longest = options.use_max_poss_sil_at_max_speech;

    bool triggered = false;
    SampleRange current;
    int64_t temp_end = 0;
    int64_t prev_end = 0;
    int64_t next_start = 0;
    std::vector<PossibleEnd> possible_ends;
    std::vector<SampleRange> out;

    const auto close_current = [&] {
        current = {};
        possible_ends.clear();
        temp_end = prev_end = next_start = 0;
    };

    for (size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const int64_t cur = static_cast<int64_t>(i) * window_samples;

        if (p >= options.threshold && temp_end != 0) {
            // Speech came back after a silence too short to end the segment: remember it as a split point.
            if (cur - temp_end > min_silence_at_max) {
                possible_ends.push_back({temp_end, cur - temp_end});
            }
            if (next_start < prev_end) {
                next_start = cur;
            }
            temp_end = 0;
        }
        if (p >= options.threshold && !triggered) {
            triggered = true;
            current.start = cur;
            continue;
        }
        if (triggered && cur - current.start > max_speech) {
            if (split_at_longest && !possible_ends.empty()) {
                // The first of the longest silences; the segment goes on after it when it lies behind us.
                const PossibleEnd best =
                    *std::max_element(possible_ends.begin(), possible_ends.end(),
                                      [](const PossibleEnd& a, const PossibleEnd& b) { return a.silence < b.silence; });
                current.end = best.position;
                out.push_back(current);
                close_current();
                if (best.silence < cur) {
                    current.start = best.position + best.silence;
                } else {
                    triggered = false;
                }
            } else if (prev_end != 0) {
                current.end = prev_end;
                out.push_back(current);
                const bool restart = next_start >= prev_end;
                const int64_t restart_at = next_start;
                close_current();
                if (restart) {
                    current.start = restart_at;
                } else {
                    triggered = false;
                }
            } else {
                current.end = cur;
                out.push_back(current);
                close_current();
                triggered = false;
                continue;
            }
        }
        if (p < neg && triggered) {
            if (temp_end == 0) {
                temp_end = cur;
            }
            const int64_t silence = cur - temp_end;
            if (!split_at_longest && silence > min_silence_at_max) {
                prev_end = temp_end;
            }
            if (silence < min_silence) {
                continue;
            }
            current.end = temp_end;
            if (current.end - current.start > min_speech) {
                out.push_back(current);
            }
            close_current();
            triggered = false;
        }
    }
    if (triggered && audio_length - current.start > min_speech) {
        current.end = audio_length;
        out.push_back(current);
    }
    apply_padding(out, pad, audio_length);
    return out;
}

}  // namespace engine::models::silero_vad
