// Host and Origin checks.
#include "app/request_origin_guard.h"

#include <arpa/inet.h>

#include "engine/core/text_utils.h"

namespace quorvel::server {
namespace {

// The host part of a Host header value or of an origin's authority: brackets kept for IPv6.
std::string host_of(std::string_view authority) {
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

bool is_address_literal(const std::string& host) {
    unsigned char buffer[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

// A listen address on the loopback network (127.0.0.0/8), or a name or literal that means it. The server
// only accepts IPv4 listen addresses; anything else counts as exposed.
bool is_loopback_host(std::string_view configured_host) {
    const std::string host = engine::core::ascii_lower(configured_host);
    if (host == "localhost" || host == "::1" || host == "[::1]") {
        return true;
    }
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool host_allowed(std::string_view host_header, std::string_view configured_host) {
    // Bound to an address other machines reach, the server is meant to be reached by whatever name
    // the user gave it; DNS rebinding only matters for a server that is private to this machine.
    if (!is_loopback_host(configured_host)) {
        return true;
    }
    const std::string host = engine::core::ascii_lower(host_of(host_header));
    return host.empty() || host == "localhost" || host == engine::core::ascii_lower(configured_host) ||
           is_address_literal(host);
}

}  // namespace

std::optional<std::string> origin_guard_refusal(const HttpRequest& request, std::string_view configured_host,
                                                std::string_view cors_origins) {
    const auto host = request.headers.find("host");
    if (host != request.headers.end() && !host_allowed(host->second, configured_host)) {
        return "request host is not allowed: " + host->second;
    }
    const auto origin = request.headers.find("origin");
    if (origin == request.headers.end() || cors_origins == "*") {
        return std::nullopt;
    }
    // The server's own origin: a page it served itself, reached through an allowed Host.
    if (host != request.headers.end() &&
        engine::core::ascii_lower(origin->second) == "http://" + engine::core::ascii_lower(host->second)) {
        return std::nullopt;
    }
    return "request origin is not allowed: " + origin->second;
}

}  // namespace quorvel::server
