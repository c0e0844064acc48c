// Reading one HTTP/1.1 request from a connection: the head (request line and header lines), the
// decision whether the body is a live chunked stream, and an ordinary body by its Content-Length.
// Every malformed input throws std::runtime_error with the message the client will see in its 500
// answer. Thread safe; each call works on the caller's stream and values only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/connection_stream.h"
#include "app/http_types.h"

namespace quorvel::server {

// A client that did not deliver its request in time. `request_started` tells whether any byte of it
// had arrived: only then is there a client to answer (408); otherwise the connection is just closed.
class RequestTimeoutError : public std::runtime_error {
public:
    RequestTimeoutError(const std::string& message, bool request_started)
        : std::runtime_error(message), request_started_(request_started) {}
    bool request_started() const { return request_started_; }

private:
    bool request_started_;
};

// Receives until the first "\r\n\r\n"; returns the text before it and moves the bytes received after
// it into `after_head`. Throws "socket receive failed before HTTP headers" or "HTTP headers exceed 1 MiB",
// and RequestTimeoutError "HTTP request head not complete within 10000 ms" when the head is not
// complete kRequestHeadTimeoutMs after the call.
std::string read_request_head(ConnectionStream& stream, std::string& after_head);

// Parses a head into method, path, query and headers (body left empty). Throws "empty HTTP request"
// or "invalid HTTP request line". The protocol version is not checked; header lines without ':' are
// skipped.
HttpRequest parse_request_head(std::string_view head);

// The live transcription path with a Transfer-Encoding of exactly one coding, "chunked" (any case).
bool is_live_transcription_request(const HttpRequest& request);

// Decimal digits only, fitting 64 bits; throws "invalid Content-Length header" otherwise.
uint64_t parse_content_length(std::string_view value);

// Fills request.body by its Content-Length (none: empty), starting with `after_head` and cutting off
// anything beyond the length. Throws "invalid Content-Length header", "request body exceeds the
// maximum of <limit> bytes" (before reading more) or "socket receive failed while reading HTTP body", and
// RequestTimeoutError "HTTP request body stalled for 30000 ms" when no byte comes for
// kRequestBodyIdleTimeoutMs.
void read_request_body(ConnectionStream& stream, HttpRequest& request, std::string after_head,
                       uint64_t max_request_body_bytes);

}  // namespace quorvel::server
