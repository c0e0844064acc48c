// A TCP relay between the storage client and the S3 server that can misbehave on demand: answer the next
// requests with 503 itself, or stop like a server that goes away (every connection dropped, the port
// closed) once a given number of request bytes has passed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

// Relays TCP connections on a free loopback port to the server's port, one worker thread per
// connection, and injects the faults a test asks for. accept_loop() hands each client to serve(),
// which either uses up a pending refusal in refuse() or connects upstream and copies both ways in
// relay(). lock_ guards the set of open sockets and the growth of the worker list; the counters
// and the stop flag are atomics, so a test may read or set them while traffic runs. A stopped
// proxy cannot be started again.
class FaultProxy {
public:
    explicit FaultProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
        sockaddr_in address = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last: the socket already listens, so a client may connect as soon as the
        // constructor returns.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FaultProxy() {
        // The acceptor is joined before the workers because it alone adds to workers_; after that
        // the list no longer changes.
        stop();
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer_503_to_next(int requests) { refusals_ = requests; }
    // Stops like a dead server once this many request bytes (headers and bodies) have been relayed.
    void stop_after_request_bytes(std::size_t bytes) { stop_after_ = bytes; }
    int connections() const { return connections_; }
    bool stopped() const { return stopped_; }

    // Drops every connection and closes the port.
    void stop() {
        std::lock_guard guard(lock_);
        // The exchange makes later calls do nothing, so the destructor may follow a stop that
        // relay() set off.
        if (stopped_.exchange(true)) return;
        // Shutdown wakes the threads that wait on these sockets, but leaves closing to the worker
        // that owns each one.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(listener_, SHUT_RDWR);
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void accept_loop() {
        while (!stopped_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit bounds how long the loop takes to notice stopped_.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard guard(lock_);
            // stop() sets the flag under the same lock, so a new client is either in open_ before
            // stop() walks it or is closed here.
            if (stopped_) {
                ::close(client);
                break;
            }
            open_.insert(client);
            workers_.emplace_back([this, client] { serve(client); });
        }
        ::close(listener_);
    }

    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // the system has since given to another socket.
    void forget(int fd) {
        std::lock_guard guard(lock_);
        open_.erase(fd);
        ::close(fd);
    }

    // Reads the request head and the body that follows it, then answers 503 and closes.
    void refuse(int client) {
        std::string request;
        char buffer[65536];
        std::size_t body_end = std::string::npos;
        // The request is read to its end because closing a socket with unread data can reset the
        // connection and lose the 503.
        while (body_end == std::string::npos || request.size() < body_end) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            auto head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos && body_end == std::string::npos) {
                std::size_t length = 0;
                auto at = request.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
                // A client that waits for "100 Continue" sends no body: the final answer comes at once.
                bool waits = request.find("Expect: 100-continue") < head_end;
                // With the blank line at offset 200 and a Content-Length of 50, the request ends
                // at 200 + 4 + 50 = 254 bytes.
                body_end = head_end + 4 + (waits ? 0 : length);
            }
        }
        const char* answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(client, answer, std::strlen(answer), MSG_NOSIGNAL);
        forget(client);
    }

    void serve(int client) {
        ++connections_;
        // Each refused connection uses up one refusal and is counted in connections_ too.
        if (refusals_ > 0) {
            --refusals_;
            refuse(client);
            return;
        }
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(upstream_port_);
        {
            std::lock_guard guard(lock_);
            open_.insert(upstream);
        }
        // If the server cannot be reached, the client simply sees its connection closed.
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) relay(client, upstream);
        forget(upstream);
        forget(client);
    }

    void relay(int client, int upstream) {
        char buffer[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stopped_) {
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors are read as well, so that recv() reports them and ends the
                // relay.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                if (i == 0) {
                    std::size_t passed = relayed_ += static_cast<std::size_t>(n);
                    // The total runs over all connections since the start, and 0 means no limit.
                    // The chunk that reaches the limit is dropped, so the server never gets it.
                    if (stop_after_ > 0 && passed >= stop_after_) {
                        stop();
                        return;
                    }
                }
                if (::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    std::uint16_t upstream_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::set<int> open_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> refusals_{0};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> relayed_{0};
    std::atomic<std::size_t> stop_after_{0};
};

}  // namespace halvane::testing
