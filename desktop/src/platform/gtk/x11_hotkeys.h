// The global hotkey facility on X11: key grabs on the root window of GDK's display, one per NumLock and
// CapsLock combination so that a lock key does not hide a press. A chord that another client has grabbed
// fails with the X server's BadAccess, which becomes the registration's error text. A held chord counts as
// one press until its key is released, whatever the keyboard's auto-repeat sends meanwhile. In a Wayland
// session the grabs work only while an X11 window has the focus, which the first registration says once.
//
// Thread safety: every operation may be called from any thread (the X calls run on the main loop); press
// handlers run on the main thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "commands/shell.h"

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
    // The chord, or why it names no key of this keyboard.
    std::variant<Shortcut, std::string> parse_with_reason(const std::string& facility_form);

    PressHandler handler_;
    std::map<std::string, Shortcut> grabbed_;  // facility form → grabbed chord
    std::set<unsigned> held_;                  // keycodes of grabbed chords pressed and not yet released
    bool attached_ = false;
};

}  // namespace halvane::platform
