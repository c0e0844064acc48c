// Reading one HTTP/1.1 request head from a connection (request line and header lines) and the
// decisions taken from it: whether the body is a live chunked stream, and the Content-Length. The body
// itself is read by request_body_reader.h. Malformed heads throw HttpRequestError with the status (400,
// or 431 for a head over its limit) and the message the client will see in its answer. Thread safe; each
// call works on the caller's stream and values only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection_stream.h"
#include "app/http_request_errors.h"
#include "app/http_types.h"

namespace quorvel::server {

// Receives until the first empty line ("\r\n\r\n", or with either line end a bare "\n"); returns the text
// before it and moves the bytes received after it into `after_head`. Throws HttpRequestError 400 "socket
// receive failed before HTTP headers" or 431 "HTTP headers exceed 1 MiB", and RequestTimeoutError "HTTP
// request head not complete within 10000 ms" when the head is not complete kRequestHeadTimeoutMs after
// the call.
std::string read_request_head(ConnectionStream& stream, std::string& after_head);

// Parses a head into method, path, query, version and headers (body left empty). Throws HttpRequestError
// 400 "empty HTTP request" or "invalid HTTP request line". An absolute-form target
// ("http://host:port/path?query") gives the path and query after its authority, and the authority
// replaces any Host header. The protocol version is not checked; header lines without ':' are skipped.
HttpRequest parse_request_head(std::string_view head);

// Whether the client speaks HTTP/1.1 or later, and so reads the chunked coding and interim (1xx)
// answers: false for a request line of HTTP/1.0 or HTTP/0.9, whose client takes every byte up to the end
// of the connection as the body and knows no interim answer. A request line without a version, or with
// one not of the form HTTP/<digit>.<digit>, counts as HTTP/1.1.
bool speaks_http_1_1(const HttpRequest& request);

// The elements of the list header `name` (lower case), over all of its lines, in order: split at ',',
// trimmed, empty elements dropped; none without the header. Views into `request`.
std::vector<std::string_view> header_list(const HttpRequest& request, std::string_view name);

// The codings of the Transfer-Encoding header, as header_list gives them, lower-cased.
std::vector<std::string> transfer_codings(const HttpRequest& request);

// The live transcription path with a Transfer-Encoding of exactly one coding, "chunked" (any case).
bool is_live_transcription_request(const HttpRequest& request);

// Decimal digits only, fitting 64 bits; throws std::runtime_error "invalid Content-Length header"
// otherwise.
uint64_t parse_content_length(std::string_view value);

}  // namespace quorvel::server
