// The router: the origin guard, the optional request log, the router's own answers (preflight,
// favicon, health), the route table with its 404 and 405 refusals (also given from the head, before a
// body is read), the early look at an upload's first bytes, busy refusals as 503 and the CORS origin
// header.
#include <algorithm>
#include <cctype>

#include "app/audio_input.h"
#include "app/http_response.h"
#include "app/multipart_form.h"
#include "app/request_faults.h"
#include "app/request_origin_guard.h"
#include "app/server_state.h"
#include "app/transcription_request.h"
#include "engine/core/log.h"
#include "engine/core/text_utils.h"
#include "engine/io/json_value.h"
#include "engine/io/json_writer.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/run_abandonment.h"

namespace quorvel::server {
namespace {

using engine::io::json::json_string_literal;
using engine::io::json::JsonWriter;

// A header that is absent and one sent empty look the same to callers; log_request and
// cors_allow_origin treat both as nothing to report.
std::string header_or_empty(const HttpRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

// Works on its own copy in three steps: lower case, cut at the first ';', trim. " Application/JSON
// ; charset=utf-8" ends as "application/json". Suffix types such as "application/problem+json"
// count as JSON too, while the size test keeps a bare "+json" (5 characters) out.
bool is_json_content_type(std::string value) {
    value = engine::core::ascii_lower(value);
    value = value.substr(0, value.find(';'));
    // The unsigned char parameter matters: std::isspace is undefined for a negative value, which a
    // plain char can hold for bytes above 127.
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
    // The reverse search ends on the last non-space character, and base() points just behind it. A
    // value of blanks only was already emptied by the step before, so this erases an empty range.
    value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
    return value == "application/json" || (value.size() >= 6 && value.ends_with("+json"));
}

// Writes a JSON body in full and any other body as a single line with its type and size, so binary
// uploads do not end up in the log. A request with neither a body nor a stream leaves no line.
void log_request(const HttpRequest& request) {
    const bool streamed = request.body_stream != nullptr;
    if (request.body.empty() && !streamed) {
        return;
    }
    const std::string content_type = header_or_empty(request, "content-type");
    // A streamed request whose body is empty takes the line below even when its type is JSON,
    // because there is no text to print yet.
    if (!request.body.empty() && is_json_content_type(content_type)) {
        engine::core::write_log_line("[REQUEST_BODY] " + request.method + " " + request.path);
        engine::core::write_log_line(request.body);
        return;
    }
    // The content type and the query are the client's text, so they are written as JSON string
    // literals: quotes and line breaks in them are escaped and the entry stays on one line.
    std::string line = "[REQUEST_BODY_SKIPPED] " + request.method + " " + request.path +
                       " content_type=" + json_string_literal(content_type);
    line += streamed ? std::string(" body=stream") : " body_bytes=" + std::to_string(request.body.size());
    if (!request.query.empty()) {
        line += " query=" + json_string_literal(request.query);
    }
    engine::core::write_log_line(line);
}

HttpResponse empty_response(int status, std::string content_type) {
    HttpResponse response;
    response.status = status;
    response.content_type = std::move(content_type);
    return response;
}

}  // namespace

// Answers with the request's own Origin rather than "*". An empty result means CORS is off or no
// Origin was sent; callers then leave the header out, and answers_preflight reads it the same way.
std::string ServerState::cors_allow_origin(const HttpRequest& request) const {
    if (config_.cors_origins != "*") {
        return {};
    }
    return header_or_empty(request, "origin");
}

// Works from the head alone, so it may only look at method, path and headers. The guard comes
// first: a refused origin or host gets 403 whether or not the path exists. No value means that the
// body should be read and the request passed on to handle.
std::optional<HttpResponse> ServerState::answer_before_body(const HttpRequest& request) {
    if (const auto refusal = origin_guard_refusal(request, config_.host, config_.cors_origins)) {
        return make_error_response(403, *refusal, "forbidden");
    }
    const std::string allowed_origin = cors_allow_origin(request);
    std::optional<HttpResponse> refusal = route_refusal(request, allowed_origin);
    // Without this header a browser hides the 404 or 405 from the script of a page on another
    // origin.
    if (refusal && !allowed_origin.empty()) {
        refusal->headers["Access-Control-Allow-Origin"] = allowed_origin;
    }
    return refusal;
}

// Only a POST to exactly this path is looked at; the live route is a different path. Whenever
// something needed for the check is missing (content type, boundary), it gives no answer, and the
// request goes on to its handler, which then has the whole body to judge.
std::optional<HttpResponse> ServerState::answer_from_body_start(const HttpRequest& request,
                                                                std::string_view body_start) {
    if (request.method != "POST" || request.path != "/v1/audio/transcriptions") {
        return std::nullopt;
    }
    const auto content_type = request.headers.find("content-type");
    if (content_type == request.headers.end()) {
        return std::nullopt;
    }
    const std::optional<std::string> boundary = multipart_boundary(content_type->second);
    if (!boundary) {
        return std::nullopt;
    }
    const std::optional<std::string> refusal = upload_refusal_from_start(body_start, *boundary);
    if (!refusal) {
        return std::nullopt;
    }
    HttpResponse answer = make_error_response(400, *refusal, "invalid_request_error");
    // This answer is built outside handle, which adds the CORS header to its own answers, so it
    // has to be added here as well.
    if (const std::string allowed_origin = cors_allow_origin(request); !allowed_origin.empty()) {
        answer.headers["Access-Control-Allow-Origin"] = allowed_origin;
    }
    return answer;
}

// Runs one request and turns the known exceptions into answers: 503 for a busy model, 404 for an
// unknown one, 400 for a refusal, 409 for an install conflict. Any other exception leaves this
// method for the caller to deal with.
HttpResponse ServerState::handle(const HttpRequest& request) {
    const std::string allowed_origin = cors_allow_origin(request);
    // Logging comes before the origin guard, so a POST that is then refused with 403 still appears
    // in the log.
    if (config_.log_request_body && engine::core::logging_enabled() && request.method == "POST") {
        log_request(request);
    }
    HttpResponse response;
    // The same check as in answer_before_body, repeated so that handle does not depend on that
    // method having been called first.
    if (const auto refusal = origin_guard_refusal(request, config_.host, config_.cors_origins)) {
        response = make_error_response(403, *refusal, "forbidden");
    } else {
        try {
            // A run for a client that has closed its connection ends between its chunks.
            const engine::runtime::ScopedRunAbandonCheck abandon_check(request.client_gone);
            response = dispatch(request, allowed_origin);
            // An event stream runs its model after this returns, while its answer is sent.
            if (response.stream_body && request.client_gone) {
                // The check above ends with the try block, before the stream runs, so the stream
                // gets its own. The old function is moved into the new one, which then replaces
                // it, and client_gone is captured by value because the request may be gone by the
                // time the stream is sent. What the stream throws is not caught by the handlers
                // below.
                response.stream_body = [body = std::move(response.stream_body),
                                        client_gone = request.client_gone](HttpStreamWriter& writer) {
                    const engine::runtime::ScopedRunAbandonCheck stream_check(client_gone);
                    body(writer);
                };
            }
        } catch (const ServerBusyError& busy) {
            response = make_error_response(503, busy.what(), "server_busy");
        } catch (const UnknownModelError& unknown) {
            // This handler must stand before the one for RequestRefusal, the base class of
            // UnknownModelError; the other way round an unknown model would be answered 400.
            response = make_error_response(404, unknown.what(), "invalid_request_error");
        } catch (const engine::runtime::RequestRefusal& refusal) {
            response = make_error_response(400, refusal.what(), "invalid_request_error");
        } catch (const InstallJobConflict& conflict) {
            // The package's install job may be in another state later: no server failure to retry.
            response = make_error_response(409, conflict.what(),
                                           conflict.active() ? "model_install_active" : "model_install_not_running");
        }
    }
    // Set on refusals and errors as well as on successes, so that a page on another origin can
    // read why its request failed.
    if (!allowed_origin.empty()) {
        response.headers["Access-Control-Allow-Origin"] = allowed_origin;
    }
    return response;
}

HttpResponse ServerState::handle_health() {
    std::size_t model_count = 0;
    {
        // The lock covers only the count and is released before the JSON is built, so a health
        // request holds up other users of models_ as briefly as possible.
        std::lock_guard lock(models_mutex_);
        model_count = models_.size();
    }
    JsonWriter answer;
    answer.begin_object()
        .key("status")
        .string("ok")
        .key("backend")
        .string(backend_name(config_.backend))
        .key("models")
        .integer(model_count)
        .key("ui")
        .boolean(config_.ui)
        .key("ui_management")
        .boolean(config_.ui_management)
        .end_object();
    return make_json_response(answer.take());
}

// One row of the table. The handler is a plain function pointer, so only lambdas without captures
// fit; they receive the server as an argument instead.
struct ServerState::Route {
    std::string_view method;
    std::string_view path;
    HttpResponse (*answer)(ServerState& state, const HttpRequest& request);
};

// Every method and path the server answers. The web studio's page and its /v1/ui/ routes carry no switch
// check here: each handler checks its own.
std::span<const ServerState::Route> ServerState::routes() {
    using S = ServerState;
    using R = const HttpRequest&;
    // Built once, on the first call, and kept until the program ends, so the returned span stays
    // valid. Paths are compared whole, without patterns, and each pair of method and path stands
    // here once. A new row is enough for dispatch, the 404 and the 405 to know the route.
    static const Route table[] = {
        {"GET", "/favicon.ico", [](S&, R) { return empty_response(204, "image/x-icon"); }},
        {"GET", "/health", [](S& state, R) { return state.handle_health(); }},
        {"GET", "/v1/models", [](S& state, R) { return make_json_response(state.handle_list_models()); }},
        {"GET", "/v1/audio/voices", [](S& state, R request) { return state.handle_list_voices(request); }},
        {"GET", "/", [](S& state, R) { return state.handle_webui_page(); }},
        {"GET", "/index.html", [](S& state, R) { return state.handle_webui_page(); }},
        {"GET", "/v1/ui/models-root", [](S& state, R) { return state.handle_get_models_root(); }},
        {"GET", "/v1/ui/models/install-status",
         [](S& state, R request) { return state.handle_install_status(request); }},
        {"GET", "/v1/ui/models/package-sizes", [](S& state, R) { return state.handle_package_sizes(); }},
        {"POST", "/v1/models/load", [](S& state, R request) { return state.handle_load_model(request.body); }},
        {"POST", "/v1/models/unload", [](S& state, R request) { return state.handle_unload_model(request.body); }},
        {"POST", "/v1/audio/speech", [](S& state, R request) { return state.handle_speech(request.body); }},
        {"POST", "/v1/audio/transcriptions", [](S& state, R request) { return state.handle_transcriptions(request); }},
        {"POST", "/v1/audio/transcriptions/live",
         [](S& state, R request) { return state.handle_transcription_live(request); }},
        {"POST", "/v1/tasks/run", [](S& state, R request) { return state.handle_task_run(request.body); }},
        {"POST", "/v1/tasks/stream", [](S& state, R request) { return state.handle_generic_stream(request.body); }},
        {"POST", "/v1/tasks/unload_models",
         [](S& state, R request) { return state.handle_unload_models(request.body); }},
        {"POST", "/v1/tasks/unload_all_models", [](S& state, R) { return state.handle_unload_all_models(); }},
        {"POST", "/v1/ui/path-status", [](S& state, R request) { return state.handle_ui_path_status(request); }},
        {"POST", "/v1/ui/upload", [](S& state, R request) { return state.handle_ui_upload(request); }},
        {"POST", "/v1/ui/models-root", [](S& state, R request) { return state.handle_set_models_root(request); }},
        {"POST", "/v1/ui/browse-directories",
         [](S& state, R request) { return state.handle_browse_directories(request); }},
        {"POST", "/v1/ui/models/install", [](S& state, R request) { return state.handle_install_package(request); }},
        {"POST", "/v1/ui/models/install/stop", [](S& state, R request) { return state.handle_stop_install(request); }},
        {"POST", "/v1/ui/models/clean-partial",
         [](S& state, R request) { return state.handle_clean_partial(request); }},
        {"POST", "/v1/ui/models/delete", [](S& state, R request) { return state.handle_delete_package(request); }},
    };
    return table;
}

// An OPTIONS request counts as a preflight when CORS applies to it or the web UI is on. Otherwise
// it is treated like any other method: OPTIONS on /health then gets 405 with "GET" as the allowed
// method.
bool ServerState::answers_preflight(const HttpRequest& request, const std::string& allowed_origin) const {
    return request.method == "OPTIONS" && (!allowed_origin.empty() || config_.ui);
}

// Gives no value when a row matches or the request is a preflight. Otherwise the methods collected
// for the path decide: none means 404, some mean 405. DELETE on /v1/ui/models-root meets the GET
// row and then the POST row, and is told "GET, POST".
std::optional<HttpResponse> ServerState::route_refusal(const HttpRequest& request,
                                                       const std::string& allowed_origin) const {
    if (answers_preflight(request, allowed_origin)) {
        return std::nullopt;
    }
    std::string allowed_methods;
    for (const Route& route : routes()) {
        if (route.path != request.path) {
            continue;
        }
        if (route.method == request.method) {
            return std::nullopt;
        }
        // Keeps a method from being listed twice. This is a substring search, which is exact for
        // GET and POST; a method whose name is contained in another's would need a different test.
        if (allowed_methods.find(route.method) == std::string::npos) {
            allowed_methods += (allowed_methods.empty() ? "" : ", ") + std::string(route.method);
        }
    }
    if (allowed_methods.empty()) {
        return make_error_response(404, "unknown endpoint: " + request.path, "not_found");
    }
    HttpResponse refusal = make_error_response(
        405, "method " + request.method + " is not allowed on " + request.path + " (allowed: " + allowed_methods + ")",
        "invalid_request_error");
    // HTTP requires a 405 answer to carry an Allow header with the methods the resource supports.
    refusal.headers["Allow"] = allowed_methods;
    return refusal;
}

HttpResponse ServerState::dispatch(const HttpRequest& request, const std::string& allowed_origin) {
    if (answers_preflight(request, allowed_origin)) {
        HttpResponse preflight = empty_response(204, "text/plain");
        preflight.headers["Access-Control-Allow-Headers"] = "*";
        // Must agree with the methods used in the table: a browser will not send a cross-origin
        // PUT or DELETE that is not listed here.
        preflight.headers["Access-Control-Allow-Methods"] = "GET, POST";
        return preflight;
    }
    for (const Route& route : routes()) {
        if (route.method == request.method && route.path == request.path) {
            return route.answer(*this, request);
        }
    }
    // Reached only when the request is no preflight and no row matches both method and path, which
    // are exactly the cases where route_refusal returns an answer. If either test changes in one
    // of the two methods, it must change in the other, or this reads an empty optional.
    return *route_refusal(request, allowed_origin);
}

}  // namespace quorvel::server
