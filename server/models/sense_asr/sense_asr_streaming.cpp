// Streaming on a SenseVoice session. The model is not incremental: audio is collected and every
// whole window of the chunk duration is transcribed on its own; windows never overlap. Text deltas go
// to the event callback when one is set; without one, a call returns every delta it produced (also
// those of earlier windows of the same call), so no text is lost between calls.
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "models/sense_asr/sense_asr_chunk_plan.h"
#include "models/sense_asr/sense_asr_session.h"
#include "models/sense_asr/sense_voice_frontend.h"

namespace engine::community_models::sense_asr {
namespace {

// Transcribed samples are dropped from the front only past this count (and half the buffer), so a
// long stream rarely moves its leftover samples.
constexpr int64_t kPendingCompactSamples = 1048576;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// These values do not set the transcription window. drain_stream_windows takes its length from the
// options kept by start_stream, so a caller may feed chunks of another length.
runtime::StreamConfig SenseAsrSession::stream_config() const {
    runtime::StreamConfig config;
    config.audio_input_mode = 1;
    config.partial_results_mode = 0;
    config.chunk_samples = 0;
    config.chunk_seconds = 1.0;
    return config;
}

// The callback is not part of the state that clear_stream_state wipes, so it stays set across
// reset() and start_stream. An empty callback switches back to deltas in the returned events.
void SenseAsrSession::set_event_callback(runtime::StreamEventCallback callback) {
    event_callback_ = std::move(callback);
}

// stream_text_ and emitted_text_length_ must be cleared together: a stale length would cut the
// start off the next stream's first delta.
void SenseAsrSession::clear_stream_state() {
    stream_request_ = runtime::TaskRequest{};
    stream_result_ = runtime::TaskResult{};
    pending_audio_ = runtime::AudioBuffer{};
    pending_audio_.channels = 1;
    pending_offset_ = 0;
    stream_text_.clear();
    emitted_text_length_ = 0;
    stream_windows_ = 0;
    stream_started_ = false;
    stream_start_ns_ = 0;
}

void SenseAsrSession::reset() {
    require_prepared("SenseVoice reset()");
    clear_stream_state();
}

void SenseAsrSession::start_stream(const runtime::TaskRequest& request) {
    require_prepared("SenseVoice start_stream()");
    // A stream asked of a model configured offline is the request's mistake, not the model's failure.
    if (task_spec_.mode != runtime::RunMode::Streaming) {
        throw runtime::RequestRefusal("SenseVoice start_stream() requires a streaming session");
    }
    // This comes after the mode check and before the options are read, so a wrong-mode call leaves
    // the state alone, while refused options leave the session cleared and not started.
    reset();
    runtime::TaskRequest kept = request;
    kept.options = runtime::as_request_refusal([&] {
        runtime::OptionMap options = normalize_sense_asr_request_options(request.options, *contract_);
        // The duration is checked here so that one too short to give the front end a feature row
        // is refused at the start, not when the first window is full.
        if (const std::optional<float> duration = audio::read_audio_chunk_duration(options)) {
            require_usable_chunk_duration(*duration, shortest_feature_audio_sec(frontend_config_));
        }
        return options;
    });
    // Only the samples go; the other fields of the buffer stay. transcribe_stream_window later
    // puts a whole window in place of this buffer.
    if (kept.audio_input) {
        kept.audio_input->samples.clear();
    }
    // The stream is fed its audio chunk by chunk; the recording it came from is not the stream's to keep.
    kept.audio_source.reset();
    stream_request_ = std::move(kept);
    // Set only once the request has been accepted, because process_audio_chunk and finalize take
    // this flag as proof that stream_request_ holds checked options.
    stream_started_ = true;
    stream_start_ns_ = now_ns();
}

runtime::StreamEvent SenseAsrSession::process_audio_chunk(const runtime::AudioChunk& chunk) {
    require_prepared("SenseVoice process_audio_chunk()");
    if (task_spec_.mode != runtime::RunMode::Streaming) {
        throw runtime::RequestRefusal("SenseVoice process_audio_chunk() requires a streaming session");
    }
    // finalize clears the flag too, so audio after the end of a stream needs a new start_stream.
    if (!stream_started_) {
        throw std::runtime_error("SenseVoice process_audio_chunk() requires start_stream");
    }
    // Checked before anything is appended, so a bad chunk, such as 5 samples for 2 channels,
    // leaves the collected audio as it was.
    if (chunk.channels < 1 || chunk.samples.size() % static_cast<size_t>(chunk.channels) != 0) {
        throw std::runtime_error("SenseVoice streaming audio chunk has invalid channel layout");
    }
    runtime::AudioBuffer buffer;
    buffer.sample_rate = chunk.sample_rate;
    buffer.channels = chunk.channels;
    buffer.samples = chunk.samples;
    const auto pending_count = static_cast<int64_t>(pending_audio_.samples.size());
    // drain_stream_windows normally empties a used-up buffer itself. This covers a last window
    // whose transcription threw after the offset had moved past it.
    if (pending_offset_ != 0 && pending_offset_ == pending_count) {
        pending_audio_.samples.clear();
        pending_offset_ = 0;
    }
    pending_audio_.append(buffer);
    return drain_stream_windows(false);
}

runtime::TaskResult SenseAsrSession::finalize() {
    const int64_t call_start_ns = now_ns();
    require_prepared("SenseVoice finalize()");
    if (task_spec_.mode != runtime::RunMode::Streaming) {
        throw runtime::RequestRefusal("SenseVoice finalize() requires a streaming session");
    }
    if (!stream_started_) {
        throw std::runtime_error("SenseVoice finalize() requires start_stream");
    }
    const auto pending_count = static_cast<int64_t>(pending_audio_.samples.size());
    if (pending_offset_ > pending_count) {
        throw std::runtime_error("SenseVoice streaming pending audio offset is out of range");
    }
    // No leftover audio is fine when windows were already transcribed, as when the stream ended
    // exactly on a window boundary. Only a stream without either is an error.
    if (pending_offset_ == pending_count && stream_windows_ == 0) {
        throw std::runtime_error("SenseVoice finalize() requires streamed audio");
    }
    // The returned event is dropped on purpose: without a callback, the tail's text still reaches
    // the caller in the full text of stream_result_.
    drain_stream_windows(true);
    // A stream in which no window gave text still returns a text, an empty one.
    if (!stream_result_.text) {
        stream_result_.text = runtime::TaskText{};
    }
    stream_started_ = false;
    if (event_callback_) {
        // The end of the stream: nothing to carry, but it must be delivered and read as final.
        runtime::StreamEvent closing;
        closing.always_deliver = true;
        event_callback_(closing);
    }
    core::log_timing("sense_asr.session.stream.windows", stream_windows_);
    core::log_timing("sense_asr.session.stream.finalize_ms", static_cast<double>(now_ns() - call_start_ns) / 1e6);
    if (stream_start_ns_ != 0) {
        core::log_timing("sense_asr.session.stream.wall_ms", static_cast<double>(now_ns() - stream_start_ns_) / 1e6);
        core::log_timing("session.wall_ms", static_cast<double>(now_ns() - stream_start_ns_) / 1e6);
    }
    // This returns a copy; the member keeps the result until the next reset() or start_stream.
    return stream_result_;
}

// Cuts whole windows off the pending audio and, with flush, also the shorter rest. With a window
// of 32000 frames and 70000 mono frames pending, two windows are transcribed and 6000 frames wait;
// a flush transcribes those as well.
runtime::StreamEvent SenseAsrSession::drain_stream_windows(bool flush) {
    // Without a usable rate or channel count there is no window length to work out, so there is
    // nothing to do.
    if (pending_audio_.sample_rate < 1 || pending_audio_.channels < 1) {
        return {};
    }
    const auto pending_count = static_cast<int64_t>(pending_audio_.samples.size());
    const int64_t channels = pending_audio_.channels;
    if (pending_offset_ > pending_count) {
        throw std::runtime_error("SenseVoice streaming pending audio offset is out of range");
    }
    if (pending_count % channels != 0 || pending_offset_ % channels != 0) {
        throw std::runtime_error("SenseVoice streaming pending audio has invalid channel layout");
    }
    // start_stream checked the duration.
    const float duration = audio::read_audio_chunk_duration(stream_request_.options).value_or(kDefaultChunkDurationSec);
    // The window is counted in frames, not samples: 16000 Hz and 2.5 s give 40000 frames, which is
    // 80000 samples in stereo.
    const int64_t window =
        std::llround(static_cast<double>(pending_audio_.sample_rate) * static_cast<double>(duration));
    // A window of zero frames would never move the offset, and the loop below would not end.
    if (window < 1) {
        throw std::runtime_error("SenseVoice streaming audio_chunk_duration_sec produced an empty chunk");
    }

    int64_t available = (pending_count - pending_offset_) / channels;
    // Noted before the loop, which changes available; the clean-up below is needed only if the
    // offset moved.
    const bool worked = available > 0 && (flush || available >= window);
    while (available > 0 && (flush || available >= window)) {
        const int64_t frames = flush ? std::min(window, available) : window;
        runtime::AudioBuffer piece;
        piece.sample_rate = pending_audio_.sample_rate;
        piece.channels = pending_audio_.channels;
        const auto begin = pending_audio_.samples.begin() + pending_offset_;
        piece.samples.assign(begin, begin + frames * channels);
        // The offset moves before the transcription, so a window that throws is not tried again by
        // the next call.
        pending_offset_ += frames * channels;
        transcribe_stream_window(std::move(piece));
        ++stream_windows_;
        if (event_callback_) {
            const runtime::StreamEvent delta = take_undelivered_delta();
            // A window without text produces no event.
            if (delta.text) {
                event_callback_(delta);
            }
        }
        available = (pending_count - pending_offset_) / channels;
    }
    // The front is erased only when more samples are dropped than moved. With 1,500,000 of
    // 2,000,000 samples used, 500,000 move; with 1,500,000 of 4,000,000 the buffer stays as it is.
    if (worked) {
        if (pending_offset_ == pending_count) {
            pending_audio_.samples.clear();
            pending_offset_ = 0;
        } else if (pending_offset_ > kPendingCompactSamples && pending_offset_ > pending_count / 2) {
            pending_audio_.samples.erase(pending_audio_.samples.begin(),
                                         pending_audio_.samples.begin() + pending_offset_);
            pending_offset_ = 0;
        }
    }
    return event_callback_ ? runtime::StreamEvent{} : take_undelivered_delta();
}

void SenseAsrSession::transcribe_stream_window(runtime::AudioBuffer window) {
    runtime::TaskRequest request = stream_request_;
    request.audio_input = std::move(window);
    // The window is already one chunk, so it must not be split again by the chunk mode the caller
    // asked for.
    request.options["audio_chunk_mode"] = "none";
    const runtime::TaskResult result = transcribe(build_sense_decode_request(request));
    if (!result.text || result.text->text.empty()) {
        return;
    }
    if (stream_text_.empty()) {
        stream_text_ = result.text->text;
    } else {
        // Deltas are cut from the end of stream_text_ by length, so text already in it must not be
        // changed, only added to.
        append_transcript_text(stream_text_, result.text->text);
    }
    // The first non-empty language is kept; later windows cannot replace it.
    if (!stream_result_.text) {
        stream_result_.text = runtime::TaskText{"", result.text->language};
    } else if (stream_result_.text->language.empty()) {
        stream_result_.text->language = result.text->language;
    }
    stream_result_.text->text = stream_text_;
}

// Lengths are in bytes. If the text grew from 5 to 11 bytes since the last call, the event carries
// the last 6 and the mark moves to 11. Text left unreported by a call that threw goes out with the
// next delta.
runtime::StreamEvent SenseAsrSession::take_undelivered_delta() {
    runtime::StreamEvent event;
    const auto length = static_cast<int64_t>(stream_text_.size());
    if (emitted_text_length_ < length) {
        event.text = runtime::TaskText{stream_text_.substr(static_cast<size_t>(emitted_text_length_)),
                                       stream_result_.text ? stream_result_.text->language : std::string()};
        emitted_text_length_ = length;
    }
    return event;
}

}  // namespace engine::community_models::sense_asr
