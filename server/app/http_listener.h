// The HTTP listener: one IPv4 listening socket served by an accept loop on the caller's thread, one
// detached thread per accepted connection (see http_connection.h for what a connection does).
//
// Stopping: once `stop_requested` returns true the loop prints "mellorin_server stopped", closes the
// listening socket, tells the handler (begin_stop), gives the connections still open kStopGraceMs to
// finish, shuts down the sockets of those that have not, waits for their threads, and lets the handler
// wait for its background work (finish_stop), the whole stop bounded by kStopBoundMs.
//
// Pressure: a request head must be complete within kRequestHeadTimeoutMs (see http_connection.h);
// when descriptors run out, connections that have not sent a byte are closed to let queued clients
// in; a connection whose thread cannot start is answered 503 and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/http_types.h"

namespace quorvel::server {

// Prints "mellorin_server listening on http://<host>:<port>" once listening. Polls `stop_requested`
// at least every kAcceptPollMs. `handler` is shared by all connection threads. Returns true when every
// connection thread has ended, so the caller may destroy the handler; false when some still run after
// the stop bound (the caller must then end the process without destroying it). Throws the listening
// socket's messages (platform/posix_socket.h), "server select failed" or "accept failed" once every
// connection has ended; when one outlives the bound then, it prints "mellorin_server failed: <message>"
// and ends the process with status 1.
bool serve_http(const std::string& host, int port, IHttpHandler& handler, const std::function<bool()>& stop_requested,
                uint64_t max_request_body_bytes);

}  // namespace quorvel::server
