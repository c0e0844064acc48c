// POST /v1/tasks/run and /v1/tasks/stream: any configured model on any task through the generic task
// request; the stream endpoint gathers the run's events and answers once, after the run has ended.
#include <cstdio>

#include "app/http_response.h"
#include "app/option_map.h"
#include "app/output_formats.h"
#include "app/request_faults.h"
#include "app/server_state.h"
#include "app/task_request_parser.h"
#include "app/task_result_json.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;
using engine::io::json::Value;
using engine::runtime::StreamEvent;

// What both handlers need from a body. The record pointer does not own the model; parse_task_body
// sets it from a reference before returning, so the handlers use it without a null test.
struct ParsedTaskBody {
    ModelRecord* record = nullptr;
    engine::runtime::TaskRequest request;
    std::optional<int32_t> busy_timeout_ms;
};

}  // namespace

namespace {

// The path check works on the raw text and so comes before parsing. The model is looked up before
// the request is read, because the default options are taken from its record.
ParsedTaskBody parse_task_body(ServerState& state, const std::string& body_text) {
    refuse_nul_in_paths(body_text, kTaskPathMembers);
    const Value body = parse_request_json(body_text);
    ParsedTaskBody parsed;
    parsed.record = &state.find_model(body);
    // Without a "request" member the body itself is the request, so {"text": "hi"} works at the
    // top level. A "request" of null is still found, and parses as an empty request.
    const Value* request = body.find("request");
    parsed.request = read_request_input([&] {
        return apply_default_request_options(
            *parsed.record, parse_task_request(request ? *request : body, state.base_dir(), state.audio_limits()));
    });
    // Read from the outer body, so a timeout placed inside "request" is not seen here.
    parsed.busy_timeout_ms = read_request_input([&] { return request_busy_timeout(body); });
    return parsed;
}

}  // namespace

HttpResponse ServerState::handle_task_run(const std::string& body_text) {
    ParsedTaskBody parsed = parse_task_body(*this, body_text);
    // The task routes serve every task.
    const TimedTaskResult timed =
        run_for_route(*parsed.record, parsed.request, {"/v1/tasks/run", {}, {}}, parsed.busy_timeout_ms);
    std::string timing;
    // The timing is based on the main audio if there is one, otherwise on a named output if it is
    // the only one. With no audio, or with several named outputs and no main one, just the wall
    // time is reported.
    if (timed.result.audio) {
        timing = timing_json(timed.wall_ms, *timed.result.audio);
    } else if (timed.result.named_audio_outputs.size() == 1) {
        timing = timing_json(timed.wall_ms, timed.result.named_audio_outputs.front().audio);
    } else {
        JsonWriter wall;
        timing = wall.begin_object().key("wall_ms").number(timed.wall_ms).end_object().take();
    }
    return make_json_response(write_task_result_json(timed.result, timing));
}

HttpResponse ServerState::handle_generic_stream(const std::string& body_text) {
    ParsedTaskBody parsed = parse_task_body(*this, body_text);
    // Events are copied in the order they arrive, because the answer is built only after the run
    // returns.
    std::vector<StreamEvent> events;
    const TimedTaskResult timed = run_streaming_model_impl(
        *parsed.record, parsed.request, nullptr, [&](const StreamEvent& event) { events.push_back(event); },
        parsed.busy_timeout_ms);
    // Must come before the result is written, since ttft_ms is dereferenced there. A run without
    // this time fails as a whole, even if events were gathered.
    if (!timed.ttft_ms) {
        throw std::runtime_error("streaming response produced no TTFT event");
    }
    JsonWriter body;
    body.begin_object().key("events").begin_array();
    for (const StreamEvent& event : events) {
        // Each event is already a finished JSON object, so it is added raw; string would quote it.
        body.raw(write_stream_event_json(event));
    }
    body.end_array().key("result").raw(write_task_result_json(timed.result, ttft_json(*timed.ttft_ms)));
    return make_json_response(body.end_object().take());
}

}  // namespace quorvel::server
