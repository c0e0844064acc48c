// One HTTP connection from its first byte to its answer: read exactly one request, hand it to the
// handler, write exactly one answer (plain, or streamed: in chunks, or for a client older than HTTP/1.1
// unframed up to the end of the connection), never keep the connection alive.
// Every failure on the way is answered, never thrown: a fault of the client's request with its own
// status (400 malformed body framing, 413 a body over the limit, 501 an unsupported transfer coding,
// 408 a client too slow with its head or body; one that sent nothing at all is closed without an
// answer), any other failure before an answer has begun with a 500 JSON error of type "server_error",
// and once a streamed answer has begun with an error event (event streams) or a line on the error
// stream (other content types). Runs on the connection's own thread. A request that the handler answers
// from its head alone (a refused origin, an unknown route) or from its body's first bytes gets that
// answer at once, and its body is not read any further.
#pragma once

#include <cstdint>

#include "app/connection_stream.h"
#include "app/http_types.h"

namespace quorvel::server {

// Serves one request on `stream`. Never throws. Returns the most request body bytes the client may
// still send (0 when the body was read to its end, kUnknownBodyBytes when its framing sets no end): the
// caller discards them (discard_request_body) before it closes the stream, so that the client reads its
// answer instead of a reset.
uint64_t serve_connection(ConnectionStream& stream, IHttpHandler& handler, uint64_t max_request_body_bytes);

}  // namespace quorvel::server
