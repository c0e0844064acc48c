// The values exchanged between the HTTP transport and the request handler: one parsed request, one
// answer (plain or streamed), the chunk writer a streamed answer writes through, and the handler
// interface the transport calls. The transport owns requests and answers on the connection thread;
// the handler is shared by every connection thread and does its own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/live_ingest_limits.h"

namespace quorvel::server {

struct HttpRequest {
    std::string method;   // first token of the request line, as sent
    std::string path;     // target up to its first '?', not percent-decoded
    std::string query;    // target after its first '?', raw
    std::string version;  // third token of the request line ("HTTP/1.1"), as sent; empty when absent
    // Names trimmed and lower-cased, values trimmed; repeated Transfer-Encoding lines are joined with
    // ", ", for any other name the last line wins.
    std::unordered_map<std::string, std::string> headers;
    std::string body;  // the whole (decoded) body of an ordinary request; empty for a live request
    // A live request's decoded chunked body, read from the socket on demand; valid until the
    // connection ends, so a streamed answer may go on reading it. Null for every other request.
    std::istream* body_stream = nullptr;
    // Whether the client has closed its connection (asked of the socket without blocking); empty for a
    // live request, whose body is still being read from the socket. Valid until the answer has been sent,
    // a streamed one included.
    std::function<bool()> client_gone;
};

// Receives the chunks of a streamed answer. Used only on the connection's thread during the
// answer's stream_body call. Each non-empty write is sent at once as one chunk.
class HttpStreamWriter {
public:
    virtual ~HttpStreamWriter() = default;
    // Throws std::runtime_error("socket send failed") when the peer is gone.
    virtual void write(std::string_view bytes) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;  // ignored when stream_body is set
    // Extra header lines, written after the fixed ones exactly as stored.
    std::unordered_map<std::string, std::string> headers;
    // When set, the answer is sent with chunked transfer coding: called once after the head is sent.
    std::function<void(HttpStreamWriter&)> stream_body;
};

// The server's one request handler, called from many connection threads at once.
class IHttpHandler {
public:
    virtual ~IHttpHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
    // The limits of a live request's streamed body; called only for live requests, before handle.
    virtual LiveIngestLimits live_ingest_limits(const HttpRequest& request) = 0;
    // An answer decided by the head alone (method, path, headers; the body not read yet), or nothing.
    // When it gives one, the body is never read: a refused client cannot make the server take its body.
    virtual std::optional<HttpResponse> answer_before_body(const HttpRequest& /*request*/) { return std::nullopt; }
    // An answer decided by the first bytes of an ordinary body, or nothing. Called once, when the first
    // kBodyStartCheckBytes (decoded) have arrived, with those bytes as `body_start` and `request` holding
    // the head only; a shorter body is never shown here, as the handler reads it whole anyway. When it
    // gives an answer, the rest of the body is never read into memory.
    virtual std::optional<HttpResponse> answer_from_body_start(const HttpRequest& /*request*/,
                                                               std::string_view /*body_start*/) {
        return std::nullopt;
    }

    // A stop, in two calls on the listener's thread. begin_stop comes first, before the open
    // connections are drained: background work is told to end, and nothing new starts. finish_stop
    // comes once the connections have ended or been given up on: it waits for background work until
    // `deadline`, then ends what is left. The process may end right after it.
    virtual void begin_stop() {}
    virtual void finish_stop(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace quorvel::server
