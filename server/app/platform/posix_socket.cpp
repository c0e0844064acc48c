// POSIX sockets. Interrupted calls are retried where the caller expects a blocking call to finish
// (receive, send, the poll of a live body), because a stop signal may land on any thread.
#include "app/platform/posix_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "app/http_limits.h"

namespace quorvel::server::platform {
namespace {

// A steady clock keeps deadlines in place when the system time is changed; only differences
// between two readings mean anything.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// poll on one descriptor, retrying interrupted calls with the time that is left.
int poll_one(int fd, short events, int timeout_ms, short& revents) {
    // Fixed once, before the loop, so that repeated signals cannot stretch the wait. A negative
    // timeout means wait without limit, and the 0 stored then is not read.
    const int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
    for (;;) {
        pollfd entry{fd, events, 0};
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // With a timeout of 1000 ms and a signal after 400, the next poll gets 600. Once the
            // time is used up it gets 0, which still looks at the descriptor once without waiting;
            // a negative value would wait forever.
            const int64_t left = deadline - now_ms();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        const int result = ::poll(&entry, 1, wait_ms);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        revents = entry.revents;
        return result;
    }
}

}  // namespace

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    // Without this test, moving a handle onto itself would close its descriptor and leave it
    // empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing: the caller must now close the descriptor. Both moves go
// through here, so two handles do not end up closing the same number.
int SocketHandle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void SocketHandle::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second reset, such as the destructor's, do nothing. The system may already have
        // given the old number to another socket, which a second close would hit.
        fd_ = -1;
    }
}

std::ptrdiff_t SocketStream::receive(char* buffer, std::size_t size) {
    for (;;) {
        // A count of 0 is the client's orderly end of sending, and a negative one a failure with
        // errno set; both go to the caller as they are.
        const ssize_t count = ::recv(fd_, buffer, size, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count;
    }
}

std::ptrdiff_t SocketStream::send(const char* data, std::size_t size) {
    for (;;) {
        // May take fewer bytes than offered, so callers advance by the count and call again, as
        // answer_and_close does. An expired send timeout comes back as a negative count and is not
        // retried here.
        const ssize_t count = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count;
    }
}

WaitResult SocketStream::wait_readable(int timeout_ms) {
    short revents = 0;
    const int result = poll_one(fd_, POLLIN | POLLPRI, timeout_ms, revents);
    if (result < 0) {
        return WaitResult::failed;
    }
    if (result == 0) {
        return WaitResult::timed_out;
    }
    // A hang-up or an error also makes the next receive return at once, with 0 or a failure.
    return WaitResult::ready;
}

void SocketStream::set_send_timeout(int32_t timeout_ms) {
    timeval timeout{};
    // Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 us. A
    // timeout of 0 gives an all-zero timeval, which means sends block without limit.
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

void SocketStream::reset() {
    // The fields are "on" and "zero seconds": the later close drops unsent data and resets the
    // connection. Nothing is closed here, as the descriptor belongs to the SocketHandle.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    was_reset_ = true;
}

SocketHandle open_listen_socket(const std::string& host, int port) {
    // Non-blocking mode is what lets accept_connection try an accept before it waits. The handle
    // owns the socket from here on, so each throw below also closes it.
    SocketHandle listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        throw std::runtime_error("could not create listen socket");
    }
    // Must be set before bind; it lets a restarted server take the port while old connections on
    // it are still in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("server host must be an IPv4 address: " + host);
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Built before bind, so that no string work comes between a failed bind and the reading of
    // errno.
    const std::string where = host + ":" + std::to_string(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EADDRINUSE) {
            throw std::runtime_error("could not bind " + where +
                                     ": the address is already in use; pick another port with --port <port> "
                                     "(MELLORIN_PORT=<port> for scripts/run)");
        }
        throw std::runtime_error("could not bind " + where + ": " + std::strerror(errno));
    }
    if (::listen(listener.get(), kListenBacklog) != 0) {
        throw std::runtime_error("could not listen on " + where);
    }
    return listener;
}

AcceptResult accept_connection(const SocketHandle& listener, int timeout_ms, SocketHandle& connection) {
    // The listener does not block: while clients are queued each one costs one accept, and the wait
    // happens only when the queue is empty.
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd entry{listener.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0) {
            // Unlike poll_one, an interrupted wait is not resumed: control goes back to the
            // caller, which decides whether to go on accepting.
            if (errno == EINTR) {
                return AcceptResult::retry;
            }
            throw std::runtime_error("server select failed");
        }
        if (ready == 0 || !(entry.revents & POLLIN)) {
            return AcceptResult::retry;
        }
        // The queue can be empty again if the waiting client has gone; the EAGAIN then ends as a
        // retry in the switch below. The accepted socket itself is blocking, because Linux does
        // not pass on the listener's non-blocking flag.
        fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd >= 0) {
        // The move closes whatever socket the caller's handle still held.
        connection = SocketHandle(fd);
        return AcceptResult::accepted;
    }
    switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        // Errors of the new connection that Linux reports through accept; the listener is fine.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return AcceptResult::retry;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptResult::exhausted;
        default:
            return AcceptResult::failed;
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without special rights.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Taking the handle by value means every return, early or not, closes the socket.
void answer_and_close(SocketHandle socket, std::string_view answer) {
    SocketStream stream(socket.get());
    stream.set_send_timeout(kLingerMs);
    while (!answer.empty()) {
        const std::ptrdiff_t sent = stream.send(answer.data(), answer.size());
        if (sent <= 0) {
            return;
        }
        // After a partial send only the rest is offered again: 200 of 300 bytes sent leaves the
        // last 100.
        answer.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(socket.get(), SHUT_WR);
    char buffer[kReceiveBytes];
    // Takes only what has already arrived: MSG_DONTWAIT fails as soon as the buffer is empty, so
    // the accepting thread does not wait here, whereas finish_connection does.
    for (std::size_t drained = 0; drained < kMaxLingerBytes;) {
        const ssize_t count = ::recv(socket.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (count <= 0) {
            return;
        }
        drained += static_cast<std::size_t>(count);
    }
}

void shutdown_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}

void shutdown_send(int fd) {
    ::shutdown(fd, SHUT_WR);
}

void finish_connection(int fd) {
    ::shutdown(fd, SHUT_WR);
    // One deadline for the whole drain, so a client that keeps trickling bytes cannot prolong it.
    const int64_t deadline = now_ms() + kLingerMs;
    std::size_t drained = 0;
    char buffer[kReceiveBytes];
    while (drained < kMaxLingerBytes) {
        const int64_t left = deadline - now_ms();
        short revents = 0;
        // The test of `left` must come first: poll_one would take a negative timeout as a wait
        // without limit.
        if (left <= 0 || poll_one(fd, POLLIN, static_cast<int>(left), revents) <= 0) {
            return;
        }
        // Does not block even if the reported readiness has gone by now.
        const ssize_t count = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (count <= 0) {
            return;
        }
        drained += static_cast<std::size_t>(count);
    }
}

}  // namespace quorvel::server::platform
