// Offline and streaming runs: lease, route checks, lazy load, prepare, run or feed, time.
#include "app/model_runs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/route_needs.h"
#include "app/server_state.h"
#include "engine/core/elapsed_time.h"
#include "engine/runtime/buffered_audio_source.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/run_abandonment.h"

namespace quorvel::server {
namespace {

using engine::runtime::AudioBuffer;
using engine::runtime::StreamEvent;
using engine::runtime::TaskRequest;
using engine::runtime::TaskResult;

using engine::core::elapsed_ms;

// A speech boundary is the output of a voice-activity stream, so it counts like text or audio; without
// it a voice-activity stream could never pass the task stream's check for a first output.
bool event_carries_output(const StreamEvent& event) {
    return (event.text && !event.text->text.empty()) || event.audio || !event.named_audio_outputs.empty() ||
           !event.vad_events.empty();
}

bool result_carries_output(const TaskResult& result) {
    return result.text || result.audio || !result.named_audio_outputs.empty() || result.artifact ||
           !result.artifacts.empty() || !result.segments.empty();
}

// Clears the session's handler on every way out of a stream.
struct CallbackReset {
    engine::runtime::IStreamingVoiceTaskSession& session;
    ~CallbackReset() { session.set_event_callback({}); }
};

// Both chunk sources hand out whole frames, and at least one while any is left, however many channels a
// frame holds: a read that returned nothing yet promised more would leave the feed loop nowhere to go.
int64_t frames_per_read(int64_t max_samples, int32_t channels) {
    return std::max<int64_t>(1, std::max<int64_t>(max_samples, 0) / channels);
}

}  // namespace

app::AudioChunkStream buffer_audio_stream(const AudioBuffer& audio) {
    auto next = std::make_shared<int64_t>(0);
    const int32_t channels = audio.channels;
    const auto frames = static_cast<int64_t>(audio.samples.size()) / channels;
    return {{audio.sample_rate, channels},
            [&audio, next, channels, frames](int64_t max_samples, std::vector<float>& samples) {
                const int64_t count = std::min(frames - *next, frames_per_read(max_samples, channels));
                const auto begin = audio.samples.begin() + static_cast<std::ptrdiff_t>(*next * channels);
                samples.assign(begin, begin + static_cast<std::ptrdiff_t>(count * channels));
                *next += count;
                return *next < frames;
            }};
}

app::AudioChunkStream source_audio_stream(const engine::runtime::AudioSource& audio) {
    auto next = std::make_shared<int64_t>(0);
    const int32_t channels = audio.channels();
    return {{audio.sample_rate(), channels},
            [&audio, next, channels](int64_t max_samples, std::vector<float>& samples) {
                const int64_t frames = audio.frame_count();
                const int64_t count = std::min(frames - *next, frames_per_read(max_samples, channels));
                audio.read_frames(*next, *next + count, samples);
                *next += count;
                return *next < frames;
            }};
}

TaskResult feed_audio_stream(engine::runtime::IStreamingVoiceTaskSession& session, const TaskRequest& request,
                             app::AudioChunkStream* source, const engine::runtime::StreamEventCallback& on_event) {
    const engine::runtime::StreamConfig config = session.stream_config();
    session.set_event_callback(on_event);
    CallbackReset reset{session};
    const auto pass_on = [&](const StreamEvent& event) {
        if (event.should_deliver() && on_event) {
            on_event(event);
        }
    };
    session.start_stream(request);
    if (config.audio_input_mode == 1) {
        if (source == nullptr) {
            throw engine::runtime::RequestRefusal(
                "streaming audio input mode requires samples in audio_input, or an AudioChunkStream for a live "
                "source");
        }
        const int32_t rate = source->format.sample_rate;
        const int32_t channels = source->format.channels;
        const int64_t requested = config.chunk_seconds > 0.0
                                      ? std::llround(config.chunk_seconds * rate) * static_cast<int64_t>(channels)
                                      : config.chunk_samples;
        if (requested < 1) {
            throw std::runtime_error("streaming audio chunk size must be positive");
        }
        if (rate <= 0 || channels <= 0) {
            throw std::runtime_error("streaming audio input requires positive sample rate and channels");
        }
        // Whole frames, at least one: a chunk smaller than a frame of many channels still moves on.
        const int64_t chunk = std::max<int64_t>(1, requested / channels) * channels;
        if (!source->read) {
            throw std::runtime_error("streaming audio input requires a chunk reader");
        }
        int64_t delivered = 0;
        std::vector<float> samples;
        bool more = true;
        while (more) {
            // A long recording would go on holding the model for a client that has already gone.
            engine::runtime::throw_if_run_abandoned();
            samples.clear();
            more = source->read(chunk, samples);
            if (samples.size() % static_cast<std::size_t>(channels) != 0) {
                throw std::runtime_error("streaming audio input sample count must be divisible by channels");
            }
            if (samples.empty()) {
                if (more) {
                    // A source that gives nothing yet says more follows would be read for ever.
                    throw std::runtime_error("streaming audio source delivered no samples before its end");
                }
                break;
            }
            const auto count = static_cast<int64_t>(samples.size());
            engine::runtime::AudioChunk piece{rate, channels, delivered, std::move(samples)};
            pass_on(session.process_audio_chunk(piece));
            delivered += count;
            samples = std::vector<float>();
        }
    }
    if (config.partial_results_mode == 1) {
        while (std::optional<StreamEvent> event = session.partial_result()) {
            pass_on(*event);
        }
    }
    return session.finish();
}

TaskResult feed_audio_stream(engine::runtime::IStreamingVoiceTaskSession& session, const TaskRequest& request,
                             const engine::runtime::StreamEventCallback& on_event) {
    if (request.audio_input && !request.audio_input->samples.empty()) {
        const AudioBuffer& audio = *request.audio_input;
        if (audio.channels < 1 || audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
            throw std::runtime_error("streaming audio input sample count must be divisible by channels");
        }
        app::AudioChunkStream stream = buffer_audio_stream(audio);
        return feed_audio_stream(session, request, &stream, on_event);
    }
    if (!request.audio_input && request.audio_source) {
        app::AudioChunkStream stream = source_audio_stream(*request.audio_source);
        return feed_audio_stream(session, request, &stream, on_event);
    }
    return feed_audio_stream(session, request, nullptr, on_event);
}

// A run asks whether its client is still there once it has the model: a client that left while its
// request waited (one that gave up and will retry, say) would otherwise have the model load and run for
// nobody while the requests behind it wait. Loads and unloads take the model without this question: a
// client need not wait for their answer.
InferenceLease ServerState::acquire_model_for_run(LoadedModel& record, std::optional<int32_t> busy_timeout_ms) {
    InferenceLease lease = acquire_model_lock(record, busy_timeout_ms);
    engine::runtime::throw_if_run_abandoned();
    return lease;
}

ServerState::TimedTaskResult ServerState::run_streaming_model_impl(LoadedModel& record, const TaskRequest& request,
                                                                   app::AudioChunkStream* live_source,
                                                                   const EventCallback& on_event,
                                                                   std::optional<int32_t> busy_timeout_ms) {
    InferenceLease lease = acquire_model_for_run(record, busy_timeout_ms);
    ensure_model_loaded(record);
    return run_streaming_held(record, request, live_source, on_event);
}

// The configuration is read under the lease alone: a reload changes it only while holding the lease too.
ServerState::TimedTaskResult ServerState::run_for_route(LoadedModel& record, const TaskRequest& request,
                                                        const RouteNeeds& needs,
                                                        std::optional<int32_t> busy_timeout_ms) {
    InferenceLease lease = acquire_model_for_run(record, busy_timeout_ms);
    require_route_needs(record.config.id, record.spec, needs);
    ensure_model_loaded(record);
    return record.spec.mode == engine::runtime::RunMode::Streaming ? run_streaming_held(record, request, nullptr, {})
                                                                   : run_offline_held(record, request);
}

ServerState::TimedTaskResult ServerState::stream_for_route(LoadedModel& record, const TaskRequest& request,
                                                           const RouteNeeds& needs, app::AudioChunkStream* live_source,
                                                           const EventCallback& on_event,
                                                           std::optional<int32_t> busy_timeout_ms) {
    InferenceLease lease = acquire_model_for_run(record, busy_timeout_ms);
    require_route_needs(record.config.id, record.spec, needs);
    ensure_model_loaded(record);
    return run_streaming_held(record, request, live_source, on_event);
}

ServerState::TimedTaskResult ServerState::run_offline_held(LoadedModel& record, const TaskRequest& request) {
    if (record.offline == nullptr) {
        throw std::runtime_error("configured model does not provide offline execution: " + record.config.id);
    }
    // A session that cannot read a recording piece by piece gets it decoded whole, within the server's
    // duration limit, as every session did before.
    std::optional<TaskRequest> decoded;
    if (request.audio_source && !request.audio_input && !record.offline->reads_audio_source()) {
        decoded = request;
        decoded->audio_input =
            engine::runtime::read_audio_range(*request.audio_source, 0, request.audio_source->frame_count());
        decoded->audio_source.reset();
    }
    const TaskRequest& run_request = decoded ? *decoded : request;
    const auto start = std::chrono::steady_clock::now();
    record.session->prepare(engine::runtime::make_prepare_request(run_request));
    TimedTaskResult timed;
    timed.result = record.offline->run(run_request);
    timed.wall_ms = elapsed_ms(start);
    return timed;
}

ServerState::TimedTaskResult ServerState::run_streaming_held(LoadedModel& record, const TaskRequest& request,
                                                             app::AudioChunkStream* live_source,
                                                             const EventCallback& on_event) {
    if (record.streaming == nullptr) {
        // A model configured to stream that cannot is the configuration's fault; asking a model configured
        // offline to stream (the task stream takes any model) is the request's.
        const std::string message = "configured model does not provide streaming execution: " + record.config.id;
        if (record.spec.mode == engine::runtime::RunMode::Streaming) {
            throw std::runtime_error(message);
        }
        throw engine::runtime::RequestRefusal(message);
    }
    const auto start = std::chrono::steady_clock::now();
    record.session->prepare(engine::runtime::make_prepare_request(request));
    TimedTaskResult timed;
    const engine::runtime::StreamEventCallback handler = [&](const StreamEvent& event) {
        if (!timed.ttft_ms && event_carries_output(event)) {
            timed.ttft_ms = elapsed_ms(start);
        }
        if (on_event) {
            on_event(event);
        }
    };
    timed.result = live_source != nullptr ? feed_audio_stream(*record.streaming, request, live_source, handler)
                                          : feed_audio_stream(*record.streaming, request, handler);
    timed.wall_ms = elapsed_ms(start);
    // A voice-activity run answers with the speech it found, and finding none (a silent or very short
    // recording) is an answer too, not a run that produced nothing.
    const bool finds_speech = record.session->task_kind() == engine::runtime::VoiceTaskKind::Vad;
    if (!timed.ttft_ms && (result_carries_output(timed.result) || finds_speech)) {
        timed.ttft_ms = timed.wall_ms;
    }
    return timed;
}

}  // namespace quorvel::server
