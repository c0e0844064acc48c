// The router: the origin guard, the optional request log, the router's own answers (preflight,
// favicon, health), the route table, busy refusals as 503 and the CORS origin header.
#include <algorithm>
#include <cctype>

#include "app/audio_input.h"
#include "app/http_response.h"
#include "app/request_faults.h"
#include "app/request_origin_guard.h"
#include "app/server_state.h"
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

std::string header_or_empty(const HttpRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

bool is_json_content_type(std::string value) {
    value = engine::core::ascii_lower(value);
    value = value.substr(0, value.find(';'));
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
    value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
    return value == "application/json" || (value.size() >= 6 && value.ends_with("+json"));
}

void log_request(const HttpRequest& request) {
    const bool streamed = request.body_stream != nullptr;
    if (request.body.empty() && !streamed) {
        return;
    }
    const std::string content_type = header_or_empty(request, "content-type");
    if (!request.body.empty() && is_json_content_type(content_type)) {
        engine::core::write_log_line("[REQUEST_BODY] " + request.method + " " + request.path);
        engine::core::write_log_line(request.body);
        return;
    }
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

std::string ServerState::cors_allow_origin(const HttpRequest& request) const {
    if (config_.cors_origins != "*") {
        return {};
    }
    return header_or_empty(request, "origin");
}

std::optional<HttpResponse> ServerState::answer_before_body(const HttpRequest& request) {
    if (const auto refusal = origin_guard_refusal(request, config_.host, config_.cors_origins)) {
        return make_error_response(403, *refusal, "forbidden");
    }
    return std::nullopt;
}

HttpResponse ServerState::handle(const HttpRequest& request) {
    const std::string allowed_origin = cors_allow_origin(request);
    if (config_.log_request_body && engine::core::logging_enabled() && request.method == "POST") {
        log_request(request);
    }
    HttpResponse response;
    if (const auto refusal = origin_guard_refusal(request, config_.host, config_.cors_origins)) {
        response = make_error_response(403, *refusal, "forbidden");
    } else {
        try {
            // A run for a client that has closed its connection ends between its chunks.
            const engine::runtime::ScopedRunAbandonCheck abandon_check(request.client_gone);
            response = dispatch(request, allowed_origin);
        } catch (const ServerBusyError& busy) {
            response = make_error_response(503, busy.what(), "server_busy");
        } catch (const UnknownModelError& unknown) {
            response = make_error_response(404, unknown.what(), "invalid_request_error");
        } catch (const engine::runtime::RequestRefusal& refusal) {
            response = make_error_response(400, refusal.what(), "invalid_request_error");
        }
    }
    if (!allowed_origin.empty()) {
        response.headers["Access-Control-Allow-Origin"] = allowed_origin;
    }
    return response;
}

HttpResponse ServerState::handle_health() {
    std::size_t model_count = 0;
    {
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

// The web studio's page and its /v1/ui/ routes carry no switch check here: each handler checks its own.
HttpResponse ServerState::dispatch(const HttpRequest& request, const std::string& allowed_origin) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    if (method == "OPTIONS" && (!allowed_origin.empty() || config_.ui)) {
        HttpResponse preflight = empty_response(204, "text/plain");
        preflight.headers["Access-Control-Allow-Headers"] = "*";
        preflight.headers["Access-Control-Allow-Methods"] = "GET, POST";
        return preflight;
    }
    if (method == "GET") {
        if (path == "/favicon.ico") return empty_response(204, "image/x-icon");
        if (path == "/health") return handle_health();
        if (path == "/v1/models") return make_json_response(handle_list_models());
        if (path == "/v1/audio/voices") return handle_list_voices(request);
        if (path == "/" || path == "/index.html") return handle_webui_page();
        if (path == "/v1/ui/models-root") return handle_get_models_root();
        if (path == "/v1/ui/models/install-status") return handle_install_status(request);
        if (path == "/v1/ui/models/package-sizes") return handle_package_sizes();
    } else if (method == "POST") {
        if (path == "/v1/models/load") return handle_load_model(request.body);
        if (path == "/v1/models/unload") return handle_unload_model(request.body);
        if (path == "/v1/audio/speech") return handle_speech(request.body);
        if (path == "/v1/audio/transcriptions") return handle_transcriptions(request);
        if (path == "/v1/audio/transcriptions/live") return handle_transcription_live(request);
        if (path == "/v1/tasks/run") return handle_task_run(request.body);
        if (path == "/v1/tasks/stream") return handle_generic_stream(request.body);
        if (path == "/v1/tasks/unload_models") return handle_unload_models(request.body);
        if (path == "/v1/tasks/unload_all_models") return handle_unload_all_models();
        if (path == "/v1/ui/path-status") return handle_ui_path_status(request);
        if (path == "/v1/ui/upload") return handle_ui_upload(request);
        if (path == "/v1/ui/models-root") return handle_set_models_root(request);
        if (path == "/v1/ui/browse-directories") return handle_browse_directories(request);
        if (path == "/v1/ui/models/install") return handle_install_package(request);
        if (path == "/v1/ui/models/install/stop") return handle_stop_install(request);
        if (path == "/v1/ui/models/clean-partial") return handle_clean_partial(request);
        if (path == "/v1/ui/models/delete") return handle_delete_package(request);
    }
    return make_error_response(404, "unknown endpoint: " + path, "not_found");
}

}  // namespace quorvel::server
