// POST /v1/audio/transcriptions/live: headerless PCM in a chunked request body, transcribed while it
// arrives; deltas go out on the same connection as the model produces them. Parameter faults are
// answered 400 before anything streams; once the stream has begun, faults become its error event.
#include "app/http_response.h"
#include "app/model_record.h"
#include "app/output_formats.h"
#include "app/request_faults.h"
#include "app/route_needs.h"
#include "app/server_state.h"
#include "app/transcription_request.h"

namespace quorvel::server {
namespace {

using engine::runtime::TaskRequest;

// Splits a live request into two phases. The handler first collects and checks the query
// parameters, while a plain error answer is still possible. It then returns a streamed answer
// whose callback owns those parameters, reads PCM from the request body, runs the model on it and
// writes transcript events as they come. The audio is therefore consumed while the answer is being
// sent, not before.
RouteNeeds live_needs(const std::string& id) {
    return {"/v1/audio/transcriptions/live", kTranscriptionTasks,
            "live transcription requires a model configured with mode=streaming: " + id};
}

// Moved into the streaming callback, which runs after the handler has returned. The record is only
// pointed at, so it must outlive the stream.
struct LiveParameters {
    ModelRecord* record = nullptr;
    RouteNeeds needs;
    app::AudioStreamFormat format;
    app::PcmSampleFormat sample_format = app::PcmSampleFormat::s16le;
    std::optional<int32_t> busy_timeout_ms;
    TaskRequest request;
};

}  // namespace

HttpResponse ServerState::handle_transcription_live(const HttpRequest& http) {
    if (http.body_stream == nullptr) {
        return make_error_response(
            400, "live transcription requires an incrementally delivered body (Transfer-Encoding: chunked)",
            "invalid_request_error");
    }
    LiveParameters live;
    try {
        const std::string id = query_parameter(http.query, "model");
        if (id.empty()) {
            throw std::runtime_error("live transcription requires a 'model' query parameter");
        }
        live.record = find_model_by_id(id);
        if (live.record == nullptr) {
            throw UnknownModelError(id);
        }
        live.needs = live_needs(id);
        require_route_needs(*live.record, live.needs);
        live.format.sample_rate =
            query_int_parameter(http, "sample_rate", 16000, kMinAudioSampleRateHz, kMaxAudioSampleRateHz);
        live.format.channels = query_int_parameter(http, "channels", 1, 1, 16);
        // The field stays unset when the client gave no value, which keeps that case apart from an
        // explicit 0. The upper limit is the largest int32_t, so the result always fits.
        if (!query_parameter(http.query, "busy_timeout_ms").empty()) {
            live.busy_timeout_ms = query_int_parameter(http, "busy_timeout_ms", 0, 0, 2147483647);
        }
        const std::string sample_format = query_parameter(http.query, "sample_format");
        live.sample_format = app::parse_pcm_sample_format(sample_format.empty() ? "s16le" : sample_format);
        // Only the format is known at this point; the sample list stays empty because the audio
        // arrives through the chunk stream.
        live.request.audio_input = engine::runtime::AudioBuffer{live.format.sample_rate, live.format.channels, {}};
        const std::string language = query_parameter(http.query, "language");
        if (!language.empty()) {
            live.request.options["language"] = language;
            live.request.text_input = engine::runtime::TaskText{"", language};
        }
        // Runs after the client's language has been stored, so the defaults are applied to a
        // request that already holds it.
        live.request = apply_default_request_options(*live.record, std::move(live.request));
    } catch (const UnknownModelError&) {
        // Passed on to the caller instead of becoming a 400 here. Handlers are tried in order, so
        // this one has to stay ahead of the general one.
        throw;
    } catch (const std::exception& error) {
        return make_error_response(400, error.what(), "invalid_request_error");
    }
    // The callback refers to the stream itself and not to the request object; the stream remains
    // valid until the connection ends.
    std::istream& body = *http.body_stream;
    return make_sse_response([this, live = std::move(live), &body](HttpStreamWriter& writer) {
        app::AudioChunkStream source = app::make_pcm_chunk_stream(body, live.format, live.sample_format);
        const TimedTaskResult timed = stream_for_route(
            *live.record, live.request, live.needs, &source,
            [&](const engine::runtime::StreamEvent& event) { write_transcript_delta(writer, event); },
            live.busy_timeout_ms);
        // The head has gone out by now, and perhaps some deltas too, so the status can no longer
        // change and a fault can only be thrown.
        if (!timed.result.text) {
            throw std::runtime_error("live transcription result did not contain transcript text");
        }
        // The closing event carries this time, so a run that never recorded one fails here before
        // the value is dereferenced.
        if (!timed.ttft_ms) {
            throw std::runtime_error("streaming response produced no TTFT event");
        }
        write_transcript_done(writer, timed.result.text->text, *timed.ttft_ms);
    });
}

}  // namespace quorvel::server
