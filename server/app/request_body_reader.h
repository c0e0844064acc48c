// Reading an ordinary request's body whole, before the handler runs: its framing (RFC 9112 section 6.3),
// a Content-Length body or a chunked one through the one chunked decoder, the body limit, the read
// deadline, and a handler's look at the body's first bytes that may refuse the rest unread. Also the
// discarding of a body that an answer did not wait for. Faults are the client's and carry their
// status (http_request_errors.h). Thread safe; each call works on the caller's stream and values only.
//
// Deadline: after the head, each wait for body bytes lasts at most kRequestBodyIdleTimeoutMs, and the
// body must keep within kRequestBodyGraceMs plus one second per kMinRequestBodyBytesPerSecond received
// so far (the bytes that came with the head included); a client that misses either gets
// RequestTimeoutError (408) "HTTP request body stalled for 30000 ms" or "HTTP request body arrives too
// slowly: under 131072 bytes per second after the first 30000 ms".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection_stream.h"
#include "app/http_request_errors.h"
#include "app/http_types.h"

namespace quorvel::server {

enum class BodyFramingKind { none, content_length, chunked };

struct BodyFraming {
    BodyFramingKind kind = BodyFramingKind::none;
    uint64_t content_length = 0;  // for content_length only
};

// The body's framing from the head. A Transfer-Encoding wins over a Content-Length, which is then
// ignored (the connection is closed after every answer, so the two can never disagree about where a
// next request starts). Throws HttpRequestError: 501 "unsupported transfer coding: <coding>" for any
// coding but chunked, 400 "chunked transfer coding applied more than once", 400 "invalid
// Transfer-Encoding header" for a header without any coding, 400 "invalid Content-Length header", and 400
// "conflicting Content-Length values" for repeated lengths that differ (equal repeats are one length).
BodyFraming request_body_framing(const HttpRequest& request);

// What a chunked body, or one whose framing cannot be read, may still bring: no bound in bytes.
inline constexpr uint64_t kUnknownBodyBytes = UINT64_MAX;

// The most body bytes a client may still send once `received` bytes after the head have arrived: the
// rest of a Content-Length body, 0 without a body, kUnknownBodyBytes otherwise. Never throws.
uint64_t unread_body_bound(const HttpRequest& request, uint64_t received);

// Given the body's first kBodyStartCheckBytes (decoded, for a chunked body) once, when they have arrived;
// never for a shorter body. An answer refuses the request and the rest of the body is not read.
using BodyStartCheck = std::function<std::optional<HttpResponse>(std::string_view body_start)>;

struct BodyReadOutcome {
    std::optional<HttpResponse> answer;  // the check's refusal; request.body then holds only the start
    uint64_t unread_bytes = 0;           // with an answer: as unread_body_bound, after what was read
};

// Fills request.body as `framing` says (none: empty, and bytes after the head are dropped), starting
// with `after_head`. A Content-Length over `max_request_body_bytes` throws HttpRequestError 413 "request
// body exceeds the maximum of <limit> bytes" before anything more is received; a chunked body throws the
// same once more than the limit has been received, chunk framing included, and 400 with the decoder's
// message for a framing fault. Bytes beyond a Content-Length are cut off. Throws HttpRequestError 400
// "socket receive failed while reading HTTP body" when the client closes before a Content-Length body is
// complete, and the deadline's RequestTimeoutError.
BodyReadOutcome read_request_body(ConnectionStream& stream, HttpRequest& request, const BodyFraming& framing,
                                  std::string after_head, uint64_t max_request_body_bytes,
                                  const BodyStartCheck& check_start);

// Receives and drops up to `max_bytes` more bytes, so that a client still sending a body the server has
// already answered reads that answer instead of a reset. Stops early when the client closes, sends
// nothing for kDiscardIdleMs, or kDiscardBodyMs have passed. Never throws.
void discard_request_body(ConnectionStream& stream, uint64_t max_bytes);

}  // namespace quorvel::server
