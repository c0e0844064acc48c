// Plain HTTP requests with libcurl: GET for the supervisor's health probe and provisioning's downloads, POST
// of JSON for the requests to the inference server.
// Every call builds its own easy handle, so calls are independent and safe on any thread (libcurl's global
// set-up runs once, on first use).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvane {

struct HttpTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;  // the whole request, body included
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// GET `url` and read the whole body. Returns the answer whatever its status, or the client's error text.
std::variant<HttpAnswer, std::string> http_get(const std::string& url, HttpTimeouts timeouts);

// The outcome of a POST: the status and the whole body once they arrived, or the client's error text.
// `headers_arrived` tells a failure while the body was read from one before any answer.
struct PostOutcome {
    bool headers_arrived = false;
    long status = 0;
    std::string body;
    std::optional<std::string> error;
};

// POSTs `json_body` with the type application/json, straight to `url` (no proxy).
PostOutcome http_post_json(const std::string& url, const std::string& json_body, HttpTimeouts timeouts);

// "{status} {reason phrase}", or "{status} <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long status);

// Receives the body in pieces of at most `buffer_bytes`; returns false to stop the transfer.
using BodySink = std::function<bool(std::string_view piece)>;
// Called once the status line and headers have arrived; returns false to stop before the body.
using StatusCheck = std::function<bool(long status)>;

struct StreamOutcome {
    bool headers_arrived = false;
    long status = 0;                   // the answer's status code, 0 when none arrived
    std::optional<std::string> error;  // the client's text; nothing when the transfer completed
};

// GET `url`, streaming the body to `sink` through a buffer of `buffer_bytes`.
StreamOutcome http_get_stream(const std::string& url, HttpTimeouts timeouts, std::size_t buffer_bytes,
                              const StatusCheck& on_status, const BodySink& sink);

// The standard reason phrase of an HTTP status ("Not Found"), empty for an unknown code.
std::string_view http_reason_phrase(long status);

}  // namespace halvane
