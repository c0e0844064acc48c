// The global hotkey facility on X11: key grabs on the root window of GDK's display, one per NumLock and
// CapsLock combination so that a lock key does not hide a press. A chord that another client has grabbed
// fails with the X server's BadAccess, which becomes the registration's error text.
//
// Thread safety: every operation may be called from any thread (the X calls run on the main loop); press
// handlers run on the main thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "lib/shell.h"

namespace halvane::platform {

class X11Hotkeys : public HotkeyFacility {
public:
    using PressHandler = std::function<void(Shortcut shortcut, KeyState state)>;

    explicit X11Hotkeys(PressHandler handler);
    ~X11Hotkeys() override;

    // Starts listening for key events; call once GDK's display is open, on the main thread.
    void attach();

    std::optional<std::string> register_shortcut(const std::string& facility_form) override;
    void unregister_all() override;
    std::optional<Shortcut> parse(const std::string& facility_form) override;

    // Called by the event filter for a key event on the root window.
    void report(unsigned keycode, unsigned state, bool pressed);

private:
    PressHandler handler_;
    std::map<std::string, Shortcut> grabbed_;  // facility form → grabbed chord
    bool attached_ = false;
};

}  // namespace halvane::platform
