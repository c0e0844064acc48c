// Whether the desktop session is a Wayland one (the program itself always talks X11, through XWayland
// there): several desktop-wide facilities then work only while an X11 window has the focus.
#pragma once

namespace halvane::platform {

// XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY names a display.
bool wayland_session();

}  // namespace halvane::platform
