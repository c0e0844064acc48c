// Offline and streaming detection on top of the runtime's window probabilities: whole recordings are
// segmented after all windows are scored; streams run a smaller state machine window by window and
// report the start and end of speech as they happen.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/audio/mono_audio.h"
#include "engine/audio/mono_audio_source.h"
#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "models/silero_vad/silero_vad_architecture.h"
#include "models/silero_vad/silero_vad_runtime.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

runtime::Segment make_segment(int64_t start, int64_t end, float confidence) {
    runtime::Segment segment;
    segment.start_sample = start;
    segment.end_sample = end;
    segment.confidence = confidence;
    return segment;
}

runtime::TaskResult segments_result(const std::vector<float>& probabilities, int64_t length, int32_t sample_rate_hz,
                                    const SileroVADOptions& options) {
    runtime::TaskResult result;
    for (const SampleRange& range : compute_speech_segments(probabilities, length, sample_rate_hz, options)) {
        result.segments.push_back(make_segment(range.start, range.end, 1.0f));
    }
    return result;
}

// Windows read from a source at once: about 33 s of 16 kHz audio.
constexpr int64_t kOfflineBlockSamples = 1024 * window_samples;

}  // namespace

runtime::TaskResult SileroVADRuntime::run_offline(const runtime::AudioBuffer& audio, const SileroVADOptions& options) {
    const auto start = Clock::now();
    if (audio.sample_rate < 1) {
        throw std::runtime_error("Silero VAD offline run requires a positive sample rate");
    }
    if (audio.channels < 1) {
        throw std::runtime_error("Silero VAD offline run requires a positive channel count");
    }
    // Mono audio is used in place: a long recording is not copied.
    std::vector<float> downmixed;
    if (audio.channels != 1) {
        downmixed = audio::downmix_to_mono(audio.samples, audio.channels);
    }
    const std::vector<float>& mono = audio.channels == 1 ? audio.samples : downmixed;
    core::log_timing("silero_vad.offline.audio_prepare_ms", elapsed_ms(start));
    const auto infer_start = Clock::now();
    runtime::TaskResult result = detect_offline(mono, audio.sample_rate, options);
    core::log_timing("silero_vad.offline.infer_total_ms", elapsed_ms(infer_start));
    core::log_timing("silero_vad.offline.total_ms", elapsed_ms(start));
    return result;
}

runtime::TaskResult SileroVADRuntime::detect_offline(const std::vector<float>& samples, int32_t sample_rate_hz,
                                                     const SileroVADOptions& options) {
    const auto length = static_cast<int64_t>(samples.size());
    const std::vector<float> probabilities = infer_window_probabilities(samples, 1, length, sample_rate_hz);
    core::log_timing("silero_vad.offline.windows", static_cast<int64_t>(probabilities.size()));
    return segments_result(probabilities, length, sample_rate_hz, options);
}

runtime::TaskResult SileroVADRuntime::run_offline(const runtime::AudioSource& audio, const SileroVADOptions& options) {
    const auto start = Clock::now();
    const int32_t rate = audio.sample_rate();
    require_16k(rate);
    const int64_t length = audio.frame_count();
    // As infer_window_probabilities for one row: zero state, then every window in order, the last one
    // zero-padded; only a block of the recording is held at a time.
    reset_recurrent_state(1);
    sample_rate_hz_ = rate;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<size_t>((length + window_samples - 1) / window_samples));
    // Read through a mono view, which bounds what it reads at once in samples: a block of frames of many
    // channels could otherwise be the whole recording.
    const audio::MonoAudioSource mono(audio, rate);
    std::vector<float> block;
    std::vector<float> window(static_cast<size_t>(window_samples));
    for (int64_t first = 0; first < length; first += kOfflineBlockSamples) {
        const int64_t count = std::min(kOfflineBlockSamples, length - first);
        mono.read_frames(first, first + count, block);
        for (int64_t at = 0; at < count; at += window_samples) {
            const int64_t taken = std::min(window_samples, count - at);
            std::fill(window.begin(), window.end(), 0.0f);
            std::copy_n(block.data() + at, taken, window.data());
            probabilities.push_back(run_chunk_batch(window, 1, rate).front());
        }
    }
    core::log_timing("silero_vad.offline.windows", static_cast<int64_t>(probabilities.size()));
    runtime::TaskResult result = segments_result(probabilities, length, rate, options);
    core::log_timing("silero_vad.offline.total_ms", elapsed_ms(start));
    return result;
}

runtime::StreamEvent SileroVADRuntime::process_stream_chunk(const runtime::AudioChunk& chunk,
                                                            const SileroVADOptions& options) {
    const auto start = Clock::now();
    if (chunk.channels != 1) {
        throw runtime::RequestRefusal("Silero VAD streaming currently requires mono audio");
    }
    if (chunk.sample_rate < 1) {
        throw std::runtime_error("Silero VAD streaming requires a positive sample rate");
    }
    const auto count = static_cast<int64_t>(chunk.samples.size());
    // The server's feeder cuts a stream into 512-sample chunks and sends the remainder as it is; that
    // last window is scored like the last window of an offline run, zero-padded.
    if (count < 1 || count > window_samples) {
        throw std::runtime_error("Silero VAD streaming chunk must contain exactly 512 samples");
    }
    if (next_offset_ != 0 && chunk.offset != next_offset_) {
        throw std::runtime_error("Silero VAD streaming chunks must be contiguous");
    }
    std::vector<float> window(chunk.samples);
    window.resize(static_cast<size_t>(window_samples), 0.0f);
    const float probability = run_chunk_batch(window, 1, chunk.sample_rate).front();
    const auto post_start = Clock::now();
    runtime::StreamEvent event = update_stream_state(probability, chunk.offset, options);
    // The stream's true position, so that an open segment never ends past the audio.
    next_offset_ = chunk.offset + count;
    if (core::chunk_logging_enabled()) {
        core::log_timing("silero_vad.streaming.postprocess_ms", elapsed_ms(post_start));
        core::log_timing("silero_vad.streaming.chunk.total_ms", elapsed_ms(start));
    }
    return event;
}

runtime::StreamEvent SileroVADRuntime::update_stream_state(float probability, int64_t offset,
                                                           const SileroVADOptions& options) {
    const int64_t pad = int64_t{options.speech_pad_ms} * samples_per_ms;
    const int64_t min_silence = int64_t{options.min_silence_duration_ms} * samples_per_ms;
    const float neg = effective_neg_threshold(options);
    runtime::StreamEvent event;
    if (probability >= options.threshold && temp_end_ != 0) {
        temp_end_ = 0;
    }
    if (probability >= options.threshold && !triggered_) {
        triggered_ = true;
        speech_start_ = std::max<int64_t>(0, offset - pad);
        runtime::VadEvent start;
        start.kind = runtime::VadEvent::speech_started;
        start.sample = speech_start_;
        start.probability = probability;
        event.vad_events.push_back(start);
        return event;
    }
    if (probability < neg && triggered_) {
        const int64_t window_end = offset + window_samples;
        if (temp_end_ == 0) {
            temp_end_ = window_end;
        }
        if (window_end - temp_end_ < min_silence) {
            return event;
        }
        // The segment ends `pad` samples into the first silent window.
        const int64_t end = temp_end_ + pad - window_samples;
        const SampleRange closed{speech_start_, std::max(speech_start_, end)};
        segments_.push_back(closed);
        triggered_ = false;
        temp_end_ = 0;
        speech_start_ = 0;
        runtime::VadEvent stop;
        stop.kind = runtime::VadEvent::speech_ended;
        stop.sample = end;
        stop.probability = probability;
        stop.segment = make_segment(closed.start, closed.end, probability);
        event.vad_events.push_back(stop);
    }
    return event;
}

runtime::TaskResult SileroVADRuntime::finalize_stream(const SileroVADOptions& options) const {
    const auto start = Clock::now();
    runtime::TaskResult result;
    for (const SampleRange& range : segments_) {
        result.segments.push_back(make_segment(range.start, range.end, options.threshold));
    }
    if (triggered_ && next_offset_ - speech_start_ > int64_t{options.min_speech_duration_ms} * samples_per_ms) {
        result.segments.push_back(make_segment(speech_start_, next_offset_, options.threshold));
    }
    core::log_timing("silero_vad.streaming.windows", (next_offset_ + window_samples - 1) / window_samples);
    core::log_timing("silero_vad.streaming.finalize_ms", elapsed_ms(start));
    return result;
}

}  // namespace engine::models::silero_vad
