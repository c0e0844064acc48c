// One HTTP connection from its first byte to its last: read exactly one request, hand it to the
// handler, write exactly one answer (plain, or streamed in chunks), never keep the connection alive.
// Every failure on the way is answered, never thrown: before an answer has begun, with a 500 JSON
// error of type "server_error"; once a streamed answer has begun, with an error event (event streams)
// or a line on the error stream (other content types). A client too slow with its request (its head
// not complete within kRequestHeadTimeoutMs, or its body pausing for kRequestBodyIdleTimeoutMs) gets
// 408 of type "request_timeout"; one that sent nothing at all is closed without an answer. Runs on
// the connection's own thread. A request that the handler answers from its head alone (a refused origin)
// gets that answer at once; its body is never read.
#pragma once

#include <cstdint>

#include "app/connection_stream.h"
#include "app/http_types.h"

namespace quorvel::server {

// Serves one request on `stream`. Never throws. The caller closes the stream afterwards.
void serve_connection(ConnectionStream& stream, IHttpHandler& handler, uint64_t max_request_body_bytes);

}  // namespace quorvel::server
