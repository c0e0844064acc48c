// POST /v1/audio/speech: a WAV file with timing headers, the WAV as base64 JSON, an event stream of
// base64 PCM deltas, or raw PCM streamed as the model produces it.
#include <cstdio>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "app/http_response.h"
#include "app/option_map.h"
#include "app/output_formats.h"
#include "app/request_faults.h"
#include "app/route_needs.h"
#include "app/server_state.h"
#include "app/speech_request.h"
#include "engine/io/json_writer.h"
#include "engine/runtime/request_refusal.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;
using engine::io::json::Value;
using engine::runtime::AudioBuffer;
using engine::runtime::StreamEvent;

// Answers a speech request along one of two paths, which part once the body has become a task
// request. The plain path runs the model to its end, then encodes the single audio output as WAV
// bytes or as base64 in JSON. The streaming path makes its checks first and returns a response
// whose body callback runs the model later, passing on each buffer as it comes. Both check the
// route's needs before the run and again while the model is held, and both add the usable voice
// names to an unknown-voice refusal.
std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

// The empty last member asks for no streaming model, so the plain path accepts whichever mode the
// model is configured for.
RouteNeeds speech_needs() {
    return {"/v1/audio/speech", kSpeechTasks, {}};
}

// An offline model only has audio once the whole text is spoken: a stream of it would deliver nothing
// early and report the whole synthesis as the time to first audio.
RouteNeeds speech_stream_needs() {
    return {"/v1/audio/speech", kSpeechTasks, "speech streaming requires a model configured with mode=streaming"};
}

// Runs `run`; a voice the model does not have is refused with the names a request may use instead, the
// ones GET /v1/audio/voices lists for the model.
template <typename Run>
auto listing_voices_on_refusal(ServerState& state, const ModelRecord& record, Run&& run) {
    try {
        return std::forward<Run>(run)();
    } catch (const engine::runtime::UnknownVoiceRefusal& refusal) {
        // The id is copied under the lock because a reload can change the record's configuration.
        // The lock is released before voice_names is called on the same record.
        std::string id;
        {
            std::shared_lock lock(record.state_mutex);
            id = record.config.id;
        }
        const std::vector<std::string> names = state.voice_names(&record);
        std::string message = refusal.what();
        if (names.empty()) {
            message += "; model '" + id + "' has no voices";
        } else {
            message += "; the voices of model '" + id + "' are: ";
            for (std::size_t k = 0; k < names.size(); ++k) {
                message += (k > 0 ? ", " : "") + names[k];
            }
        }
        // The caught refusal becomes a plain one that carries the names in its message, which for
        // two voices ends in "; the voices of model 'm1' are: anna, ben".
        throw engine::runtime::RequestRefusal(message);
    }
}

// The main audio wins over named outputs; without it exactly one named output is accepted, so none
// or two throw. The reference points into `result`, which the caller must keep alive while using
// it.
const AudioBuffer& single_audio(const engine::runtime::TaskResult& result) {
    if (result.audio) {
        return *result.audio;
    }
    if (result.named_audio_outputs.size() != 1) {
        throw std::runtime_error("model result did not contain exactly one audio output");
    }
    return result.named_audio_outputs.front().audio;
}

// Calls `each` for the event's main audio, then each named output's audio.
template <typename Each>
void for_each_audio(const StreamEvent& event, Each each) {
    if (event.audio) {
        each(*event.audio);
    }
    for (const auto& output : event.named_audio_outputs) {
        each(output.audio);
    }
}

}  // namespace

HttpResponse ServerState::handle_speech(const std::string& body_text) {
    // Works on the raw text, ahead of parsing and of every file look-up. The system's file calls
    // end a path at a NUL, so "a.wav" followed by a NUL and more text would open a.wav.
    refuse_nul_in_paths(body_text, kSpeechPathMembers);
    const Value body = parse_request_json(body_text);
    LoadedModel& record = find_model(body);
    // Refuses early, before any reference audio is loaded and decoded. It cannot replace the check
    // in run_for_route, since a reload may change the model's task in between.
    require_route_task(record, speech_needs());
    engine::runtime::TaskRequest request = read_request_input([&] { return build_task_request(*this, record, body); });
    // The mere presence of stream_format selects streaming: a body with "stream":false and
    // "stream_format":"sse" is streamed, and its "stream" member is not read here.
    if (body.find("stream_format") != nullptr || read_request_input([&] { return json_bool_field(body, "stream"); })) {
        return handle_speech_stream(record, std::move(request), body);
    }
    const std::optional<int32_t> busy = read_request_input([&] { return request_busy_timeout(body); });
    const TimedTaskResult timed =
        listing_voices_on_refusal(*this, record, [&] { return run_for_route(record, request, speech_needs(), busy); });
    const AudioBuffer& audio = single_audio(timed.result);
    const std::string wav = encode_wav_pcm16(audio);
    const std::string format = json_string_or(body, "response_format", "wav");
    // Both names give the same JSON answer; any other value falls through to the WAV reply.
    if (format == "json" || format == "b64_json") {
        JsonWriter answer;
        answer.begin_object().key("audio").string(base64_encode(wav)).key("format").string("wav");
        answer.key("timing").raw(timing_json(timed.wall_ms, audio)).end_object();
        return make_json_response(answer.take());
    }
    HttpResponse response;
    response.content_type = "audio/wav";
    response.body = wav;
    const double duration_ms = audio_duration_ms(audio);
    response.headers["X-Mellorin-Wall-Ms"] = fixed6(timed.wall_ms);
    response.headers["X-Mellorin-Audio-Duration-Ms"] = fixed6(duration_ms);
    // Synthesis time over audio time: 500 ms spent on 2000 ms of audio gives 0.250000. Audio of
    // zero length reports 0 instead of dividing by zero.
    response.headers["X-Mellorin-RTF"] = fixed6(duration_ms > 0.0 ? timed.wall_ms / duration_ms : 0.0);
    return response;
}

HttpResponse ServerState::handle_speech_stream(LoadedModel& record, engine::runtime::TaskRequest request,
                                               const Value& body) {
    // This check and the format checks below run before a response exists, so a refusal can still
    // be answered with an error status. Inside the body callback that may be too late.
    require_route_needs(record, speech_stream_needs());
    const std::string stream_format = json_string_or(body, "stream_format", "sse");
    if (json_string_or(body, "response_format", "pcm") != "pcm") {
        throw engine::runtime::RequestRefusal("streaming speech currently supports response_format=pcm");
    }
    if (stream_format != "sse" && stream_format != "audio") {
        throw engine::runtime::RequestRefusal("streaming speech stream_format must be sse or audio");
    }
    const std::optional<int32_t> busy = read_request_input([&] { return request_busy_timeout(body); });
    // Runs the model and hands each audio buffer to `emit` as the model reports it; returns the time to
    // the first one.
    auto run = [this, &record, request = std::move(request),
                busy](const std::function<void(const AudioBuffer&)>& emit) {
        // `send` holds this flag by reference. for_each_audio takes its callable by value, and its
        // copies still set this one flag.
        bool sent = false;
        const auto send = [&](const AudioBuffer& audio) {
            emit(audio);
            sent = true;
        };
        const TimedTaskResult timed = listing_voices_on_refusal(*this, record, [&] {
            return stream_for_route(
                record, request, speech_stream_needs(), nullptr,
                [&](const StreamEvent& event) { for_each_audio(event, send); }, busy);
        });
        // A run can end normally without audio in any event; without this check the client would
        // get an empty stream that looks complete.
        if (!sent) {
            throw std::runtime_error("streaming speech model produced no audio delta events");
        }
        return timed.ttft_ms;
    };
    if (stream_format == "sse") {
        // The client sees one speech.audio.delta per buffer, then speech.audio.done with the
        // timing, then the closing marker. An exception from the run skips the last two, so their
        // arrival marks a completed run.
        return make_sse_response([run = std::move(run)](HttpStreamWriter& writer) {
            const std::optional<double> ttft_ms = run([&](const AudioBuffer& audio) {
                JsonWriter event;
                event.begin_object().key("type").string("speech.audio.delta");
                event.key("audio").string(base64_encode(audio_to_pcm16le(audio))).end_object();
                write_sse_event(writer, event.take());
            });
            if (!ttft_ms) {
                throw std::runtime_error("streaming response produced no TTFT event");
            }
            JsonWriter done;
            done.begin_object().key("type").string("speech.audio.done").key("timing").raw(ttft_json(*ttft_ms));
            write_sse_event(writer, done.end_object().take());
            write_sse_done(writer);
        });
    }
    HttpResponse response;
    response.content_type = "application/octet-stream";
    // The callback outlives this call, so `run` is moved in with the request it owns, while
    // `record` is held by reference and must outlive the stream. Buffers go out without framing or
    // timing, and the returned time to first audio is dropped.
    response.stream_body = [run = std::move(run)](HttpStreamWriter& writer) {
        run([&](const AudioBuffer& audio) { writer.write(audio_to_pcm16le(audio)); });
    };
    return response;
}

}  // namespace quorvel::server
