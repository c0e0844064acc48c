// Shortcut values are (X modifier mask, keycode), so a press compares with a setting exactly as the
// server reports it, whatever the key's name was in the settings.
#include "platform/gtk/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_type.h"

namespace halvane::platform {
namespace {

// Turns chords written as text into a modifier mask and a keycode, grabs them on the X root window
// and hands their presses and releases to one handler. Registration first resolves the text
// through parse_with_reason, then grabs the chord and records it in grabbed_; the event filter
// that attach installs passes key events to report, which looks them up there. Without attach a
// grab can succeed but no press reaches the handler. The maps of grabbed and held keys have no
// lock, because registration, removal and the filter all touch them on the main thread.
constexpr unsigned lock_masks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The only state bits that tell chords apart; report drops the rest, such as lock keys and mouse
// buttons, before it compares.
constexpr unsigned modifier_mask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// "Control+a" gives "Control" and "a". Empty text gives no parts, and "Control++" ends in an empty
// part; parse_with_reason refuses both as having no key.
std::vector<std::string> split_plus(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '+')) parts.push_back(part);
    return parts;
}

KeySym key_symbol(const std::string& name) {
    // A key written as one character ("a", ",", "é") is that character's symbol, letters unshifted; the
    // named keys ("Page_Up", "F5", "Space") are X key names, matched as written or in lower case.
    if (g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr) &&
        g_utf8_strlen(name.c_str(), -1) == 1) {
        return gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(name.c_str())));
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    KeySym symbol = XStringToKeysym(name.c_str());
    // The spelling as written goes first because X names are case-sensitive: "F5" is found at
    // once, while "Space" is found only as "space".
    if (symbol == NoSymbol) symbol = XStringToKeysym(lower.c_str());
    return symbol;
}

// Where the server cannot leave out the releases of auto-repeat, a repeat is a release followed at once by
// a press of the same key with the same time: that release is dropped, and the press counts as held.
bool is_repeat_release(Display* display, const XEvent& release) {
    // XPeekEvent blocks on an empty queue, so the main loop would hang here if nothing followed
    // the release.
    if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.xkey.keycode && next.xkey.time == release.xkey.time;
}

// Returns GDK_FILTER_CONTINUE in every case, so GDK still handles the event as usual.
GdkFilterReturn filter_key_events(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type == KeyRelease && is_repeat_release(event->xkey.display, *event)) return GDK_FILTER_CONTINUE;
    if (event->type == KeyPress || event->type == KeyRelease) {
        static_cast<X11Hotkeys*>(data)->report(event->xkey.keycode, event->xkey.state, event->type == KeyPress);
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

X11Hotkeys::X11Hotkeys(PressHandler handler) : handler_(std::move(handler)) {}

X11Hotkeys::~X11Hotkeys() {
    // GDK finds the filter by the same function and data pair that attach gave it; left in place,
    // it would call report on a destroyed object.
    if (attached_) gdk_window_remove_filter(nullptr, filter_key_events, this);
}

void X11Hotkeys::attach() {
    if (attached_ || !x_display()) return;
    // Held keys then repeat their press alone, without a release between.
    Bool detectable = False;
    // The answer is not needed: where the server lacks this mode, is_repeat_release drops the
    // false releases.
    XkbSetDetectableAutoRepeat(x_display(), True, &detectable);
    // A null window makes GDK run the filter for the events of all windows, which is how those of
    // the root window arrive.
    gdk_window_add_filter(nullptr, filter_key_events, this);
    attached_ = true;
}

std::optional<Shortcut> X11Hotkeys::parse(const std::string& facility_form) {
    auto parsed = parse_with_reason(facility_form);
    if (auto* shortcut = std::get_if<Shortcut>(&parsed)) return *shortcut;
    return std::nullopt;
}

// The last part is the key and all before it are modifiers, in any order but in this exact
// spelling: "Control+Shift+a" sets ControlMask and ShiftMask and looks up "a".
std::variant<Shortcut, std::string> X11Hotkeys::parse_with_reason(const std::string& facility_form) {
    using Result = std::variant<Shortcut, std::string>;
    return run_on_main([&]() -> Result {
        Display* display = x_display();
        if (!display) return "no X11 display";
        std::vector<std::string> parts = split_plus(facility_form);
        if (parts.empty() || parts.back().empty()) return "no key in " + facility_form;
        Shortcut shortcut;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string& m = parts[i];
            if (m == "Control") {
                shortcut.modifiers |= ControlMask;
            } else if (m == "Shift") {
                shortcut.modifiers |= ShiftMask;
            } else if (m == "Alt") {
                shortcut.modifiers |= Mod1Mask;
            } else if (m == "Super") {
                shortcut.modifiers |= Mod4Mask;
            } else {
                return "'" + m + "' is not a modifier";
            }
        }
        KeySym symbol = key_symbol(parts.back());
        if (symbol == NoSymbol) return "'" + parts.back() + "' is not a key name";
        shortcut.key = XKeysymToKeycode(display, symbol);
        // Zero is also X's AnyKey, so letting it through would make register_shortcut grab every
        // key with these modifiers.
        if (shortcut.key == 0) return "no key of this keyboard types '" + parts.back() + "'";
        return shortcut;
    });
}

std::optional<std::string> X11Hotkeys::register_shortcut(const std::string& facility_form) {
    auto parsed = parse_with_reason(facility_form);
    if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
    auto shortcut = std::get_if<Shortcut>(&parsed);
    // The display cannot be null here, since parse_with_reason has already failed in that case.
    return run_on_main([&]() -> std::optional<std::string> {
        Display* display = x_display();
        GdkDisplay* gdk = gdk_display_get_default();
        Window root = DefaultRootWindow(display);
        // XGrabKey reports failure only by a later X error, which would end the program without a
        // trap; the pop waits for the server and returns the error code.
        gdk_x11_display_error_trap_push(gdk);
        // A grab matches the modifier state exactly, so Control (4) is grabbed as 4, 6, 20 and 22.
        for (unsigned locks : lock_masks) {
            XGrabKey(display, static_cast<int>(shortcut->key), shortcut->modifiers | locks, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        int error = gdk_x11_display_error_trap_pop(gdk);
        if (error != 0) {
            gdk_x11_display_error_trap_push(gdk);
            // Some of the four grabs may have succeeded before the refusal; all are released so
            // that no half-registered chord keeps swallowing keys.
            for (unsigned locks : lock_masks) {
                XUngrabKey(display, static_cast<int>(shortcut->key), shortcut->modifiers | locks, root);
            }
            gdk_x11_display_error_trap_pop_ignored(gdk);
            if (error == BadAccess) return "the shortcut " + facility_form + " is already grabbed by another program";
            return "the X server refused the shortcut " + facility_form + " (error " + std::to_string(error) + ")";
        }
        // Recorded only once all four grabs hold, so report never matches a refused chord.
        grabbed_[facility_form] = *shortcut;
        if (wayland_session()) {
            static std::once_flag once;
            std::call_once(once, [] {
                std::cerr << "[halvane] Wayland session: global hotkeys fire only while an X11 (XWayland) window "
                             "has the focus; elsewhere use the widget or the tray menu\n";
            });
        }
        return std::nullopt;
    });
}

void X11Hotkeys::unregister_all() {
    run_on_main([&] {
        Display* display = x_display();
        if (!display) return;
        GdkDisplay* gdk = gdk_display_get_default();
        Window root = DefaultRootWindow(display);
        gdk_x11_display_error_trap_push(gdk);
        for (const auto& [form, shortcut] : grabbed_) {
            for (unsigned locks : lock_masks) {
                XUngrabKey(display, static_cast<int>(shortcut.key), shortcut.modifiers | locks, root);
            }
        }
        gdk_x11_display_error_trap_pop_ignored(gdk);
        grabbed_.clear();
        // Forgets keys still down, so a chord registered again later does not have its first press
        // taken for a repeat.
        held_.clear();
    });
}

void X11Hotkeys::report(unsigned keycode, unsigned state, bool pressed) {
    // With NumLock on, Control arrives as 20 (4 | 16) and is cut to 4, which equals the stored
    // mask.
    Shortcut shortcut{state & modifier_mask, keycode};
    for (const auto& [form, grabbed] : grabbed_) {
        // A release often arrives without its modifiers; match it by key alone.
        if (grabbed.key == keycode && (!pressed || grabbed.modifiers == shortcut.modifiers)) {
            // A held key repeats its press; only the first press until the release counts.
            if (pressed && !held_.insert(keycode).second) return;
            // Lets the next press of this key count as a new one.
            if (!pressed) held_.erase(keycode);
            // A release passes the stored chord, since its own state may be empty when Control was
            // let go before the key.
            handler_(pressed ? shortcut : grabbed, pressed ? KeyState::pressed : KeyState::released);
            // Stops at the first match, so a chord registered under two spellings, such as
            // "Control+a" and "Control+A", calls the handler once per event.
            return;
        }
    }
}

}  // namespace halvane::platform
