// The byte stream under one HTTP connection. The request reader, the chunked body decoder and the
// answer writers see only this interface, so the whole connection can run over an in-memory stream
// in tests and under a fuzzer; the socket implementation lives in platform/. One stream belongs to
// one connection thread and is never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::server {

enum class WaitResult { ready, timed_out, failed };

class ConnectionStream {
public:
    virtual ~ConnectionStream() = default;
    // Receives at most `size` bytes; blocks until some arrive. Returns the count, 0 when the peer has
    // closed, or a negative value on a socket error.
    virtual std::ptrdiff_t receive(char* buffer, std::size_t size) = 0;
    // Sends at most `size` bytes (callers pass at most kMaxSendBytes). Returns the count sent, or 0 or
    // less on failure. A peer that has gone never raises a signal.
    virtual std::ptrdiff_t send(const char* data, std::size_t size) = 0;
    // Waits until receive would not block (data or end of stream). A negative timeout waits without bound.
    virtual WaitResult wait_readable(int timeout_ms) = 0;
    // Bounds every later send by this many ms (a value above 0).
    virtual void set_send_timeout(int32_t timeout_ms) = 0;
    // Ends the connection with a reset instead of an orderly close: for an answer that runs to the end of
    // the connection (no length, no chunks), the one way to tell the client that what it got is not whole.
    // Nothing is sent after it.
    virtual void reset() = 0;
};

// Sends all of `bytes`, in calls of at most kMaxSendBytes; throws "socket send failed" when a send
// returns 0 or less.
void send_all(ConnectionStream& stream, std::string_view bytes);

}  // namespace quorvel::server
