// Routes, the request guard and the serving thread of the control endpoint.
#include "control/control_endpoint.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace halvane::control {
namespace {

constexpr const char* text_type = "text/plain; charset=utf-8";

bool is_ipv4_loopback(std::string_view host) {
    // 127.0.0.0/8 written as a dotted quad.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        std::size_t end = host.find('.', at);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(at, end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

// `curl -X POST` sends no body and no Content-Length. Left to itself the library would then read until the
// client closes, and answer 400 after its read time-out; since no route wants the body, it is read (and
// dropped) only when the request declares one, by a length or a transfer coding.
httplib::Server::HandlerWithContentReader ignoring_body(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response,
                                          const httplib::ContentReader& content) {
        bool has_body = request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
        if (has_body && !content([](const char*, std::size_t) { return true; })) {
            response.status = 400;
            return;
        }
        handler(request, response);
    };
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with("[")) {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                              rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
            return false;
        }
        return name.substr(1, close - 1) == "::1";
    }
    std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        name = name.substr(0, colon);
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "localhost" || is_ipv4_loopback(lower);
}

ControlEndpoint::ControlEndpoint(ControlActions actions)
    : actions_(std::move(actions)), server_(std::make_unique<httplib::Server>()) {
    // The library's default also sets SO_REUSEPORT, which would let a second instance share the port
    // silently instead of reporting that it is in use.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        bool from_page = request.has_header("Origin");
        bool foreign_host = request.has_header("Host") && !is_loopback_host(request.get_header_value("Host"));
        if (!from_page && !foreign_host) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("forbidden", text_type);
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Post("/toggle", ignoring_body([this](const httplib::Request&, httplib::Response& response) {
                      response.status = 200;
                      response.set_content(actions_.toggle().dump(), text_type);
                  }));
    server_->Post("/speak", ignoring_body([this](const httplib::Request&, httplib::Response& response) {
                      actions_.open_speak();
                      response.status = 200;
                      response.set_content("ok", text_type);
                  }));
    auto not_allowed = [](const httplib::Request&, httplib::Response& response) {
        response.status = 405;
        response.set_header("Allow", "POST");
    };
    auto not_found = [](const httplib::Request&, httplib::Response& response) { response.status = 404; };
    for (const char* path : {"/toggle", "/speak"}) {
        server_->Get(path, not_allowed);
        server_->Put(path, ignoring_body(not_allowed));
        server_->Delete(path, ignoring_body(not_allowed));
        server_->Patch(path, ignoring_body(not_allowed));
        server_->Options(path, not_allowed);
    }
    // Methods that may carry a body reach the library's own 404 only after reading one: answer them here.
    server_->Post(".*", ignoring_body(not_found));
    server_->Put(".*", ignoring_body(not_found));
    server_->Delete(".*", ignoring_body(not_found));
    server_->Patch(".*", ignoring_body(not_found));
}

ControlEndpoint::~ControlEndpoint() {
    server_->stop();
    if (serving_.joinable()) serving_.join();
}

bool ControlEndpoint::start(std::uint16_t port) {
    errno = 0;
    bool bound = port == 0 ? (bound_port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"))) > 0
                           : server_->bind_to_port("127.0.0.1", port);
    if (!bound) {
        std::cerr << "[halvane] control endpoint :" << port << ": "
                  << (errno != 0 ? std::strerror(errno) : "cannot bind the address") << "\n";
        bound_port_ = 0;
        return false;
    }
    if (port != 0) bound_port_ = port;
    serving_ = std::thread([this] {
        if (!server_->listen_after_bind()) std::cerr << "[halvane] control endpoint stopped: the server ended\n";
    });
    // A stop that came before the serving loop began would be lost, and the destructor would wait for ever.
    while (!server_->is_running() && server_->is_valid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

}  // namespace halvane::control
