// The local control endpoint: POST /toggle (dictation, as the hotkey) and POST /speak (the speak popup) on
// 127.0.0.1 only. Because any web page in a browser can send requests to loopback, a request that carries an
// Origin header, or a Host that is not a loopback name or address, is refused with 403 "forbidden" (DNS
// rebinding needs a name); local programs and curl send neither and keep working.
//
// Thread safety: requests are served concurrently on the server's own threads; the handlers take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace halvane::control {

struct ControlActions {
    std::function<nlohmann::ordered_json()> toggle;  // the toggle's result object
    std::function<void()> open_speak;
};

// Whether a Host header value names this machine by a loopback name or address (with or without a port).
bool is_loopback_host(std::string_view host);

class ControlEndpoint {
public:
    explicit ControlEndpoint(ControlActions actions);
    ~ControlEndpoint();  // stops serving and joins the server thread
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;

    // Binds 127.0.0.1:`port` (0: a port the system picks) and serves on a thread of its own. On failure
    // writes "[halvane] control endpoint :{port}: {e}" and returns false.
    bool start(std::uint16_t port);
    // The bound port, 0 before a successful start.
    std::uint16_t port() const { return bound_port_; }

private:
    ControlActions actions_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serving_;
    std::uint16_t bound_port_ = 0;
};

}  // namespace halvane::control
