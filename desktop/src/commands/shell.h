// The short interfaces through which the platform-neutral modules reach the desktop platform: the window
// shell (page windows addressed by label, monitors, events to pages, the event loop's exit) and the global
// hotkey facility. The GTK/X11 implementations live in src/platform/gtk; tests use fakes.
//
// Thread safety: every operation may be called from any thread; an implementation carries it out on its
// event loop and returns only when it has been done (or has failed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// A monitor's full rectangle in physical pixels and its scale factor.
struct MonitorGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

// A window's outer size in physical pixels.
struct WindowSize {
    int width = 0;
    int height = 0;
};

class Shell {
public:
    virtual ~Shell() = default;
    virtual bool has_window(std::string_view label) = 0;
    // Unminimizes, shows and focuses the window; a missing window is ignored.
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    // Nothing when the window is missing or the question fails.
    virtual std::optional<bool> window_visible(std::string_view label) = 0;
    // The monitor that holds the window, else nothing.
    virtual std::optional<MonitorGeometry> window_monitor(std::string_view label) = 0;
    virtual std::optional<MonitorGeometry> primary_monitor() = 0;
    virtual std::optional<WindowSize> outer_size(std::string_view label) = 0;
    // Moves the window's outer top-left corner to (x, y) in physical pixels.
    virtual void move_window(std::string_view label, int x, int y) = 0;
    // Delivers an event with a JSON payload to the pages ("" as target means every page).
    virtual void emit_event(std::string_view target_label, std::string_view event, std::string_view payload_json) = 0;
    // Ends the event loop; the program then exits with `code`.
    virtual void exit(int code) = 0;
};

// A parsed shortcut, as the facility compares presses with settings.
struct Shortcut {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    bool operator==(const Shortcut&) const = default;
};

enum class KeyState { pressed, released };

class HotkeyFacility {
public:
    virtual ~HotkeyFacility() = default;
    // Registers a shortcut in facility form ("Control+Shift+Space"); returns nothing or the error text.
    virtual std::optional<std::string> register_shortcut(const std::string& facility_form) = 0;
    // Removes every shortcut this program registered.
    virtual void unregister_all() = 0;
    // Parses a facility-form text; nothing when the facility cannot.
    virtual std::optional<Shortcut> parse(const std::string& facility_form) = 0;
};

}  // namespace halvane
