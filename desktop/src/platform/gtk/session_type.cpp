/*
 * Decides from two environment variables, read on each call, whether the session is Wayland;
 * either suffices, and unset ones count as no.
 */
#include "platform/gtk/session_type.h"

#include <cstdlib>
#include <string_view>

namespace halvane::platform {

bool wayland_session() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (session != nullptr && std::string_view(session) == "wayland") || (wayland != nullptr && *wayland != '\0');
}

}  // namespace halvane::platform
