// The loopback server's defence against other web pages: any page in a browser can send requests to
// loopback, so a request whose Origin is neither the server's own nor allowed by the CORS setting is
// refused, and so is one whose Host names the server by a DNS name other than localhost (DNS
// rebinding needs a name; address literals and the configured host are fine). Clients that send no
// Origin and an address or localhost as Host (the desktop app, curl) are unaffected. A server bound to
// an address that is not loopback was exposed on purpose: any Host name passes then, while the Origin
// check stays. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/http_types.h"

namespace quorvel::server {

// The refusal message when the request must be answered 403 "forbidden"; nothing when it may pass.
// `configured_host` is the listen address; `cors_origins` is empty or "*".
std::optional<std::string> origin_guard_refusal(const HttpRequest& request, std::string_view configured_host,
                                                std::string_view cors_origins);

}  // namespace quorvel::server
