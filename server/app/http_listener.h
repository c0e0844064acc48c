// The HTTP listener: one IPv4 listening socket served by an accept loop on the caller's thread, one
// detached thread per accepted connection (see http_connection.h for what a connection does).
//
// Stopping: once `stop_requested` returns true the loop prints "mellorin_server stopped", closes the
// listening socket, gives the connections still open kStopGraceMs to finish, shuts down the sockets
// of those that have not, and waits until every connection thread has ended. Only then does
// serve_http return, so the caller may destroy the handler right after.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/http_types.h"

namespace quorvel::server {

// Prints "mellorin_server listening on http://<host>:<port>" once listening. Polls `stop_requested`
// at least every kAcceptPollMs. `handler` is shared by all connection threads. Throws the listening
// socket's messages (platform/posix_socket.h), "server select failed", "accept failed", or the
// std::system_error of a thread that cannot be created.
void serve_http(const std::string& host, int port, IHttpHandler& handler, const std::function<bool()>& stop_requested,
                uint64_t max_request_body_bytes);

}  // namespace quorvel::server
