// The accept loop and the bookkeeping that lets it stop cleanly and hold up under pressure. Connection
// threads are detached, as nothing needs their results, but each is registered with its socket until
// it has closed it, so that a stop can wake blocked connections and wait for them, and so that a loop
// that runs out of descriptors can close the connections that have not sent anything yet.
#include "app/http_listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/http_connection.h"
#include "app/http_limits.h"
#include "app/http_response.h"
#include "app/platform/posix_socket.h"
#include "app/request_body_reader.h"

namespace quorvel::server {
namespace {

using platform::SocketHandle;
using Clock = std::chrono::steady_clock;

// What the loop knows of one running connection.
struct ConnectionWatch {
    Clock::time_point accepted = Clock::now();
    std::atomic<bool> request_started{false};  // a byte of the request has arrived
    std::atomic<bool> shed{false};             // closed by the loop to free its descriptor
};

// The socket stream of a connection that the loop may shed while it waits for its first byte: the
// shed connection's waits end as time-outs, so it closes without an answer like any silent client.
class WatchedSocketStream : public platform::SocketStream {
public:
    WatchedSocketStream(int fd, std::shared_ptr<ConnectionWatch> watch)
        : platform::SocketStream(fd), watch_(std::move(watch)) {}

    std::ptrdiff_t receive(char* buffer, std::size_t size) override {
        const std::ptrdiff_t count = platform::SocketStream::receive(buffer, size);
        if (count > 0) {
            watch_->request_started = true;
        }
        return count;
    }

    WaitResult wait_readable(int timeout_ms) override {
        const WaitResult result = platform::SocketStream::wait_readable(timeout_ms);
        return watch_->shed && !watch_->request_started ? WaitResult::timed_out : result;
    }

private:
    std::shared_ptr<ConnectionWatch> watch_;
};

// The sockets of the connection threads still running. Shared by the threads and the loop, so that it
// outlives whichever of them finishes last.
class ConnectionRegistry {
public:
    std::shared_ptr<ConnectionWatch> add(int fd) {
        std::lock_guard lock(mutex_);
        auto watch = std::make_shared<ConnectionWatch>();
        open_[fd] = watch;
        return watch;
    }

    // Closes the socket under the lock, so that no shutdown here ever touches a descriptor number
    // that has already been reused by a newer connection.
    void close(SocketHandle& socket) {
        std::lock_guard lock(mutex_);
        open_.erase(socket.get());
        socket.reset();
        if (open_.empty()) {
            all_closed_.notify_all();
        }
    }

    // For a descriptor whose thread never started; only the loop's thread shuts sockets down, so the
    // number cannot be touched here once forgotten.
    void forget(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        if (open_.empty()) {
            all_closed_.notify_all();
        }
    }

    bool wait_until_empty(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return all_closed_.wait_until(lock, deadline, [this] { return open_.empty(); });
    }

    void shutdown_all() {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, watch] : open_) {
            platform::shutdown_socket(fd);
        }
    }

    // Wakes every connection that has waited at least kIdleShedAfterMs without a byte of its request,
    // so that it closes and gives its descriptor back. Returns how many were woken.
    int shed_idle() {
        std::lock_guard lock(mutex_);
        const auto idle_since = Clock::now() - std::chrono::milliseconds(kIdleShedAfterMs);
        int count = 0;
        for (const auto& [fd, watch] : open_) {
            if (!watch->request_started && !watch->shed && watch->accepted <= idle_since) {
                watch->shed = true;
                platform::shutdown_socket(fd);
                ++count;
            }
        }
        return count;
    }

private:
    std::mutex mutex_;
    std::condition_variable all_closed_;
    std::unordered_map<int, std::shared_ptr<ConnectionWatch>> open_;
};

void handle_connection(SocketHandle socket, IHttpHandler& handler, uint64_t max_request_body_bytes,
                       const std::shared_ptr<ConnectionWatch>& watch,
                       const std::shared_ptr<ConnectionRegistry>& registry) {
    bool was_reset = false;
    {
        WatchedSocketStream stream(socket.get(), watch);
        const uint64_t unread = serve_connection(stream, handler, max_request_body_bytes);
        was_reset = stream.was_reset();
        if (unread > 0 && !was_reset) {
            // The answer is complete: the end of the stream tells the client so while the rest of its
            // body is read and dropped.
            platform::shutdown_send(socket.get());
            discard_request_body(stream, unread);
        }
    }
    if (!was_reset) {
        platform::finish_connection(socket.get());
    }
    registry->close(socket);
}

// Gives the connections still open kStopGraceMs from `start` to finish, wakes the rest and waits for
// their threads until `deadline`. True when every connection thread has ended.
bool drain_connections(ConnectionRegistry& registry, Clock::time_point start, Clock::time_point deadline) {
    if (registry.wait_until_empty(start + std::chrono::milliseconds(kStopGraceMs))) {
        return true;
    }
    registry.shutdown_all();
    return registry.wait_until_empty(deadline);
}

// The whole stop under one bound: the handler's background work is told first, so that it ends while
// the connections drain, and is waited for with what is left of the bound. True when every connection
// thread has ended.
bool stop_serving(ConnectionRegistry& registry, IHttpHandler& handler) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(kStopBoundMs);
    handler.begin_stop();
    const bool drained = drain_connections(registry, start, deadline);
    handler.finish_stop(deadline);
    return drained;
}

// A connection that cannot get a thread is told so at once rather than left without an answer.
void refuse_connection(SocketHandle socket) {
    platform::answer_and_close(std::move(socket),
                               serialize_response(make_error_response(
                                   503, "server cannot start a thread for this connection", "server_busy")));
}

}  // namespace

bool serve_http(const std::string& host, int port, IHttpHandler& handler, const std::function<bool()>& stop_requested,
                uint64_t max_request_body_bytes) {
    auto registry = std::make_shared<ConnectionRegistry>();
    platform::raise_descriptor_limit();
    SocketHandle listener = platform::open_listen_socket(host, port);
    std::cout << "mellorin_server listening on http://" << host << ":" << port << std::endl;

    try {
        for (;;) {
            if (stop_requested()) {
                std::cout << "mellorin_server stopped" << std::endl;
                listener.reset();
                return stop_serving(*registry, handler);
            }
            SocketHandle connection;
            const platform::AcceptResult result = platform::accept_connection(listener, kAcceptPollMs, connection);
            if (result == platform::AcceptResult::failed) {
                if (stop_requested()) {
                    continue;
                }
                throw std::runtime_error("accept failed");
            }
            if (result == platform::AcceptResult::exhausted) {
                // The waiting client stays queued; silent connections make room for it. When none can
                // be shed, resources come back only as requests end: pause instead of spinning on a
                // listener that stays readable.
                if (registry->shed_idle() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMs));
                }
                continue;
            }
            if (result == platform::AcceptResult::retry) {
                continue;
            }
            // The thread takes the descriptor over only once it runs, so a thread that cannot start
            // leaves it here to be answered.
            const int fd = connection.release();
            std::shared_ptr<ConnectionWatch> watch = registry->add(fd);
            try {
                std::thread([fd, &handler, max_request_body_bytes, watch, registry] {
                    handle_connection(SocketHandle(fd), handler, max_request_body_bytes, watch, registry);
                }).detach();
            } catch (const std::system_error&) {
                registry->forget(fd);
                refuse_connection(SocketHandle(fd));
            }
        }
    } catch (const std::exception& error) {
        // Connections already running still use the handler the caller is about to release.
        listener.reset();
        if (!stop_serving(*registry, handler)) {
            std::cerr << "mellorin_server failed: " << error.what() << "\n";
            std::cout.flush();
            std::_Exit(1);
        }
        throw;
    }
}

}  // namespace quorvel::server
