// The accept loop and the bookkeeping that lets it stop cleanly. Connection threads are detached, as
// nothing needs their results, but each is registered with its socket until it has closed it, so that
// a stop can wake blocked connections and wait for all of them: a connection thread never outlives
// the handler it calls.
#include "app/http_listener.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "app/http_connection.h"
#include "app/http_limits.h"
#include "app/platform/posix_socket.h"

namespace quorvel::server {
namespace {

using platform::SocketHandle;

// The sockets of the connection threads still running. Shared by the threads and the loop, so that it
// outlives whichever of them finishes last.
class ConnectionRegistry {
public:
    void add(int fd) {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
    }

    // Closes the socket under the lock, so that shutdown_all never touches a descriptor number that
    // has already been reused by a newer connection.
    void close(SocketHandle& socket) {
        std::lock_guard lock(mutex_);
        open_.erase(socket.get());
        socket.reset();
        if (open_.empty()) {
            all_closed_.notify_all();
        }
    }

    void forget(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }

    bool wait_until_empty(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return all_closed_.wait_for(lock, bound, [this] { return open_.empty(); });
    }

    void wait_until_empty() {
        std::unique_lock lock(mutex_);
        all_closed_.wait(lock, [this] { return open_.empty(); });
    }

    void shutdown_all() {
        std::lock_guard lock(mutex_);
        for (int fd : open_) {
            platform::shutdown_socket(fd);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable all_closed_;
    std::unordered_set<int> open_;
};

void handle_connection(SocketHandle socket, IHttpHandler& handler, uint64_t max_request_body_bytes,
                       const std::shared_ptr<ConnectionRegistry>& registry) {
    {
        platform::SocketStream stream(socket.get());
        serve_connection(stream, handler, max_request_body_bytes);
    }
    platform::finish_connection(socket.get());
    registry->close(socket);
}

void drain_connections(ConnectionRegistry& registry) {
    if (!registry.wait_until_empty(std::chrono::milliseconds(kStopGraceMs))) {
        registry.shutdown_all();
        registry.wait_until_empty();
    }
}

}  // namespace

void serve_http(const std::string& host, int port, IHttpHandler& handler, const std::function<bool()>& stop_requested,
                uint64_t max_request_body_bytes) {
    auto registry = std::make_shared<ConnectionRegistry>();
    SocketHandle listener = platform::open_listen_socket(host, port);
    std::cout << "mellorin_server listening on http://" << host << ":" << port << std::endl;

    try {
        for (;;) {
            if (stop_requested()) {
                std::cout << "mellorin_server stopped" << std::endl;
                listener.reset();
                drain_connections(*registry);
                return;
            }
            SocketHandle connection;
            const platform::AcceptResult result = platform::accept_connection(listener, kAcceptPollMs, connection);
            if (result == platform::AcceptResult::failed) {
                if (stop_requested()) {
                    continue;
                }
                throw std::runtime_error("accept failed");
            }
            if (result == platform::AcceptResult::retry) {
                continue;
            }
            const int fd = connection.get();
            registry->add(fd);
            try {
                std::thread([socket = std::move(connection), &handler, max_request_body_bytes, registry]() mutable {
                    handle_connection(std::move(socket), handler, max_request_body_bytes, registry);
                }).detach();
            } catch (...) {
                // The thread never started; its socket was closed with the lambda that held it.
                registry->forget(fd);
                throw;
            }
        }
    } catch (...) {
        // Connections already running still use the handler the caller is about to release.
        listener.reset();
        drain_connections(*registry);
        throw;
    }
}

}  // namespace quorvel::server
