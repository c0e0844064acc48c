// The platform side of text delivery: the GTK clipboard, and the paste chord through XTest on GDK's X11
// display. Every GTK and X11 call is made on the main loop's thread (run_on_main), with X errors trapped, so
// a failing key operation becomes an error text instead of ending the program.
#pragma once

#include "paste/delivery.h"

namespace halvane::platform {

class SystemClipboard final : public paste::Clipboard {
public:
    std::variant<std::string, std::string> read_text() override;
    std::optional<std::string> set_text(const std::string& text) override;
};

// An XTest keyboard: waits until the user has released every modifier key (so a held Shift does not turn
// Ctrl+V into Ctrl+Shift+V), and binds a spare keycode to "v" when the layout has no key for it. In a
// Wayland session it refuses to be made while no X11 window has the keyboard focus, since the chord would
// reach nobody: the text then stays on the clipboard, and the limitation is reported once.
std::variant<std::unique_ptr<paste::Keyboard>, std::string> make_xtest_keyboard();

}  // namespace halvane::platform
