// The socket lives in the abstract namespace (a name starting with a NUL byte): no file to clean up after a
// crash, and bind() itself is the atomic test of whether another start holds the name.
#include "platform/gtk/single_instance.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace halvane::platform {
namespace {

constexpr char show_request[] = "show\n";

socklen_t abstract_address(const std::string& key, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::size_t length = std::min(key.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, key.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

// Every spelling of one folder (a trailing slash, a relative path, a symlink) names one key: two programs on
// one data folder would each take the other's running recording for one left by a crash.
std::string instance_key(const std::string& data_folder) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(data_folder, error);
    if (error) folder = data_folder;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
    folder = error ? folder.lexically_normal() : resolved;
    // The part of the path that does not exist yet keeps a trailing slash through the calls above.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return "halvane-" + std::to_string(::getuid()) + "-" + std::to_string(std::hash<std::string>{}(folder.string()));
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& key) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("instance socket: ") + std::strerror(errno));
    sockaddr_un address;
    socklen_t length = abstract_address(key, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return nullptr;
        throw std::runtime_error(std::string("instance socket: ") + std::strerror(error));
    }
    if (::listen(fd, 8) != 0) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("instance socket: ") + std::strerror(error));
    }
    return std::make_unique<SingleInstance>(fd);
}

bool SingleInstance::hand_over(const std::string& key) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    socklen_t length = abstract_address(key, address);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::send(fd, show_request, sizeof show_request - 1, MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof show_request - 1);
    ::close(fd);
    return sent;
}

SingleInstance::~SingleInstance() {
    if (watch_ != 0) g_source_remove(watch_);
    if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::on_hand_over(std::function<void()> show) {
    show_ = std::move(show);
    if (watch_ == 0) watch_ = g_unix_fd_add(fd_, G_IO_IN, &SingleInstance::on_connection, this);
}

gboolean SingleInstance::on_connection(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    while (true) {
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) break;
        ucred peer{};
        socklen_t size = sizeof peer;
        bool same_user = ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
        // The request was sent before the connection was taken in; a short wait covers a slow sender.
        timeval limit{0, 200000};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char request[sizeof show_request] = {};
        ssize_t got = same_user ? ::recv(connection, request, sizeof request - 1, MSG_WAITALL) : 0;
        ::close(connection);
        if (got == static_cast<ssize_t>(sizeof show_request - 1) && std::string(request) == show_request && self->show_) {
            self->show_();
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace halvane::platform
