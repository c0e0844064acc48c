// The Linux socket layer of the HTTP server: an owning socket handle, the ConnectionStream over a
// connected socket, the listening socket, and the graceful close. Everything above it is
// platform-neutral. Sends use MSG_NOSIGNAL, so a client that hangs up mid-answer gives a failed send,
// never a SIGPIPE. Handles are owned by one thread at a time; shutdown_socket may be called from
// another thread on a socket that is still open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/connection_stream.h"

namespace quorvel::server::platform {

// Owns one socket descriptor and closes it on destruction.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) {}
    SocketHandle(SocketHandle&& other) noexcept : fd_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

class SocketStream : public ConnectionStream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}
    std::ptrdiff_t receive(char* buffer, std::size_t size) override;
    std::ptrdiff_t send(const char* data, std::size_t size) override;
    WaitResult wait_readable(int timeout_ms) override;
    void set_send_timeout(int32_t timeout_ms) override;
    // A linger time of zero, so that closing the socket resets it; the caller then skips its orderly
    // close (finish_connection), whose shutdown would first send the end of the stream.
    void reset() override;
    bool was_reset() const { return was_reset_; }

private:
    int fd_;
    bool was_reset_ = false;
};

// An IPv4 TCP socket bound to host:port and listening with a backlog of kListenBacklog. Throws
// "could not create listen socket", "server host must be an IPv4 address: <host>",
// "could not bind <host>:<port>" (followed, when another socket holds the address, by
// ": the address is already in use; pick another port with --port <port> (MELLORIN_PORT=<port> for
// scripts/run)", else by ": " and the system's text) or "could not listen on <host>:<port>".
SocketHandle open_listen_socket(const std::string& host, int port);

enum class AcceptResult { accepted, retry, exhausted, failed };

// Waits up to timeout_ms for a connection and accepts it into `connection`. `retry` covers a time-out,
// an interrupted call and the failures of the new connection that accept reports; `exhausted` means
// descriptors or memory ran out (the connection waits in the queue); `failed` any other accept failure.
// Throws "server select failed" when the wait itself fails.
AcceptResult accept_connection(const SocketHandle& listener, int timeout_ms, SocketHandle& connection);

// Raises the soft limit of open descriptors to the hard limit, so that the number of clients the
// server can hold is the system's, not a shell default. Failures leave the limit as it was.
void raise_descriptor_limit();

// Sends `answer` (a few hundred bytes at most) without waiting more than about a second, reads what
// the client has already sent so that the close does not reset the connection, and closes it.
// Never throws; for a connection the server cannot serve, on the thread that accepted it.
void answer_and_close(SocketHandle socket, std::string_view answer);

// Shuts both directions of an open socket so that a thread blocked on it wakes up.
void shutdown_socket(int fd);

// Shuts the send side of an open socket: the client sees the end of the answer, and may go on sending.
void shutdown_send(int fd);

// Ends a connection after its answer: shuts the send side, drains what the client still sends for at
// most kLingerMs (and kMaxLingerBytes) so that the close does not reset the connection and destroy
// an answer the client has not read yet. The caller closes the handle.
void finish_connection(int fd);

}  // namespace quorvel::server::platform
