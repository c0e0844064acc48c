// Building answers and reading query parameters: the JSON and error answer builders every handler
// uses, the exact bytes of a plain answer and of a streamed answer's head, and the raw query readers.
// All functions are pure and thread safe.
#pragma once

#include <string>
#include <string_view>

#include "app/http_types.h"

namespace quorvel::server {

HttpResponse make_json_response(std::string body, int status = 200);
// Body {"error":{"message":M,"type":T}} with both texts escaped as JSON string literals.
HttpResponse make_error_response(int status, std::string_view message, std::string_view type);

// "OK", "No Content", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed", "Request Timeout",
// "Payload Too Large", "Internal Server Error", "Not Implemented", "Service Unavailable"; "Error" for
// any other status.
std::string_view reason_phrase(int status);
// Status line, Content-Type, Content-Length, "Connection: close", the extra headers, a blank line, body.
std::string serialize_response(const HttpResponse& response);
// Status line, Content-Type, chunked coding, no caching, "Connection: close", the extra headers,
// a blank line: everything sent before a streamed answer's first chunk. Without `chunked` (for a client
// that cannot read the coding) there is no Transfer-Encoding line, and the answer's bytes follow as they
// are, ended by the end of the connection.
std::string serialize_stream_head(const HttpResponse& response, bool chunked = true);

// The value of the first query item named `key` (compared byte for byte, nothing decoded), everything
// after its first '='; empty when no item matches or the item has no '='.
std::string query_parameter(std::string_view query, std::string_view key);
// The parameter as a whole decimal number within [minimum, maximum]; `fallback` (unchecked) when it
// is empty. Throws "live transcription <name> must be an integer" or
// "live transcription <name> must be between <minimum> and <maximum>".
int query_int_parameter(const HttpRequest& request, std::string_view name, int fallback, int minimum, int maximum);

}  // namespace quorvel::server
