// The web studio page compiled into the program: one UTF-8 HTML document, read-only, never searched
// for a terminating zero. Thread safe (constant data).
#pragma once

#include <string_view>

namespace quorvel::server {

std::string_view embedded_webui_page();

}  // namespace quorvel::server
