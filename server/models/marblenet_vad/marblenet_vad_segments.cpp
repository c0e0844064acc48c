// Speech probabilities and segments of MarbleNet frames.
#include "models/marblenet_vad/marblenet_vad_segments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::models::marblenet_vad {
namespace {

// The product is taken before the division because integer division would otherwise lose the
// position: sample 320 at 16000 Hz becomes 320 * 44100 / 16000 = 882 at 44100 Hz, while 320 /
// 16000 alone is already 0. model_rate_hz must not be zero.
int64_t to_audio_rate(int64_t model_sample, const MarbleNetFrameTiming& timing) {
    return model_sample * timing.audio_rate_hz / timing.model_rate_hz;
}

}  // namespace

std::vector<float> marblenet_speech_probabilities(const MarbleNetLogits& logits) {
    if (logits.cols < 1) {
        throw std::runtime_error("MarbleNet VAD output must have at least one class");
    }
    std::vector<float> probabilities(static_cast<size_t>(logits.rows));
    for (int64_t row = 0; row < logits.rows; ++row) {
        const float* scores = logits.values.data() + row * logits.cols;
        if (logits.cols == 1) {
            probabilities[static_cast<size_t>(row)] = 1.0f / (1.0f + std::exp(-scores[0]));
        } else {
            // Subtracting the larger score makes the larger exponential exactly 1, so large scores
            // cannot overflow. Scores 100 and 102 give e0 = exp(-2) = 0.135 and e1 = 1, hence a
            // probability of 0.881.
            const float m = std::max(scores[0], scores[1]);
            const float e0 = std::exp(scores[0] - m);
            const float e1 = std::exp(scores[1] - m);
            probabilities[static_cast<size_t>(row)] = e1 / (e0 + e1);
        }
    }
    return probabilities;
}

std::vector<runtime::Segment> marblenet_speech_segments(const std::vector<float>& probabilities, float threshold,
                                                        const MarbleNetFrameTiming& timing) {
    std::vector<runtime::Segment> segments;
    const auto frame_count = static_cast<int64_t>(probabilities.size());
    int64_t frame = 0;
    while (frame < frame_count) {
        // Written as a negated >= so that NaN is skipped here. With a plain <, NaN would get past
        // this test, the inner loop would not advance, and the outer loop would never end.
        if (!(probabilities[static_cast<size_t>(frame)] >= threshold)) {
            ++frame;
            continue;
        }
        const int64_t start = frame;
        double sum = 0.0;
        // Leaves frame one past the run, so the end is exclusive: frames 3 to 5 at 320 samples per
        // frame span model samples 960 to 1920.
        while (frame < frame_count && probabilities[static_cast<size_t>(frame)] >= threshold) {
            sum += probabilities[static_cast<size_t>(frame)];
            ++frame;
        }
        runtime::Segment segment;
        segment.start_sample = to_audio_rate(start * timing.samples_per_frame, timing);
        segment.end_sample = std::min(to_audio_rate(frame * timing.samples_per_frame, timing), timing.audio_frames);
        segment.confidence = static_cast<float>(sum / static_cast<double>(frame - start));
        // The clamp can put the end before the start: with equal rates and 1000 audio frames, a
        // run starting at frame 4 of 320 samples has start 1280 and end 1000.
        if (segment.start_sample < segment.end_sample) {
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

}  // namespace engine::models::marblenet_vad
