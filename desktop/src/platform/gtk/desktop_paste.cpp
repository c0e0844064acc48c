// GTK clipboard access and XTest key injection for text delivery.
#include "platform/gtk/desktop_paste.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_type.h"

namespace halvane::platform {
namespace {

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// Runs X calls with GDK's error trap; an X error becomes a description.
template <typename Work>
std::optional<std::string> trapped(Work work) {
    return run_on_main([&]() -> std::optional<std::string> {
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        bool sent = work();
        XSync(GDK_DISPLAY_XDISPLAY(display), False);
        int code = gdk_x11_display_error_trap_pop(display);
        if (code != 0) return "X error " + std::to_string(code);
        if (!sent) return std::string("the X server refused the key event");
        return std::nullopt;
    });
}

bool modifiers_held(Display* display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap* map = XGetModifierMapping(display);
    bool held = false;
    for (int i = 0; i < 8 * map->max_keypermod && !held; ++i) {
        KeyCode code = map->modifiermap[i];
        // Lock (caps) and Mod2 (NumLock) stay "down" as locks; only pressed keys of the others count.
        int modifier = i / map->max_keypermod;
        if (code == 0 || modifier == LockMapIndex || modifier == Mod2MapIndex) continue;
        held = (keys[code / 8] & (1 << (code % 8))) != 0;
    }
    XFreeModifiermap(map);
    return held;
}

class XTestKeyboard final : public paste::Keyboard {
public:
    XTestKeyboard(KeyCode control, KeyCode shift, KeyCode v) : control_(control), shift_(shift), v_(v) {}

    ~XTestKeyboard() override {
        if (control_down_) release(paste::Key::control);
        if (shift_down_) release(paste::Key::shift);
    }

    std::optional<std::string> press(paste::Key key) override {
        auto error = send(code_of(key), True);
        if (!error) held(key) = true;
        return error;
    }
    std::optional<std::string> release(paste::Key key) override {
        auto error = send(code_of(key), False);
        if (!error) held(key) = false;
        return error;
    }
    std::optional<std::string> click(paste::Key key) override {
        if (auto error = send(code_of(key), True)) return error;
        return send(code_of(key), False);
    }

private:
    KeyCode code_of(paste::Key key) const {
        return key == paste::Key::control ? control_ : key == paste::Key::shift ? shift_ : v_;
    }
    bool& held(paste::Key key) { return key == paste::Key::shift ? shift_down_ : control_down_; }
    std::optional<std::string> send(KeyCode code, Bool down) {
        return trapped([&] { return XTestFakeKeyEvent(x_display(), code, down, CurrentTime) != 0; });
    }

    KeyCode control_, shift_, v_;
    bool control_down_ = false;
    bool shift_down_ = false;
};

// Whether an X11 window holds the keyboard focus. While one of their own (Wayland) windows has it, compositors
// park the X focus on None, on PointerRoot or on a small window off the screen; a chord sent through XWayland
// then reaches nobody. Runs on the main thread.
bool x11_window_has_focus(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return false;
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    XWindowAttributes attributes{};
    bool known = XGetWindowAttributes(display, focus, &attributes) != 0;
    int x = 0, y = 0;
    Window child = None;
    known = known && XTranslateCoordinates(display, focus, attributes.root, 0, 0, &x, &y, &child);
    known = gdk_x11_display_error_trap_pop(gdk_display) == 0 && known;
    if (!known || attributes.map_state != IsViewable) return false;
    Screen* screen = attributes.screen;
    return x + attributes.width > 0 && y + attributes.height > 0 && x < WidthOfScreen(screen) &&
           y < HeightOfScreen(screen);
}

}  // namespace

std::variant<std::string, std::string> SystemClipboard::read_text() {
    using Result = std::variant<std::string, std::string>;
    return run_on_main([]() -> Result {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text == nullptr) return Result(std::in_place_index<1>, "the clipboard holds no text");
        std::string copy(text);
        g_free(text);
        return Result(std::in_place_index<0>, copy);
    });
}

std::optional<std::string> SystemClipboard::set_text(const std::string& text) {
    return run_on_main([&]() -> std::optional<std::string> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) return std::string("no clipboard on this display");
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return std::nullopt;
    });
}

std::variant<std::unique_ptr<paste::Keyboard>, std::string> make_xtest_keyboard() {
    using Result = std::variant<std::unique_ptr<paste::Keyboard>, std::string>;
    bool usable = run_on_main([] {
        Display* display = x_display();
        int event = 0, error = 0, major = 0, minor = 0;
        return display != nullptr && XTestQueryExtension(display, &event, &error, &major, &minor);
    });
    if (!usable) return Result(std::in_place_index<1>, "no X11 display with the XTest extension");
    if (wayland_session() && !run_on_main([] { return x11_window_has_focus(x_display()); })) {
        static std::once_flag once;
        std::call_once(once, [] {
            std::cerr << "[halvane] Wayland session: the paste chord reaches only X11 (XWayland) windows; "
                         "elsewhere the text stays on the clipboard, paste it with Ctrl+V\n";
        });
        return Result(std::in_place_index<1>, "the focused window is not an X11 window");
    }

    // The user may still hold the hotkey's modifiers; the chord must not combine with them.
    for (int i = 0; i < 500 && run_on_main([] { return modifiers_held(x_display()); }); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct Codes {
        KeyCode control = 0, shift = 0, v = 0, spare = 0;
    };
    Codes codes = run_on_main([] {
        Display* display = x_display();
        Codes found;
        found.control = XKeysymToKeycode(display, XK_Control_L);
        found.shift = XKeysymToKeycode(display, XK_Shift_L);
        found.v = XKeysymToKeycode(display, XK_v);
        return found;
    });
    if (codes.control == 0 || codes.shift == 0) return Result(std::in_place_index<1>, "no Control or Shift key");
    if (codes.v == 0) {
        // A layout without a Latin "v" (Cyrillic, Greek...): lend an unused keycode to "v". The loan is never
        // taken back: the target program reads the new keymap only when it handles the key, so undoing it
        // right after the chord would often turn the chord into Ctrl+nothing. Later chords find the lent
        // keycode through the lookup above, until a layout change drops it.
        auto error = trapped([&] {
            Display* display = x_display();
            int min_code = 0, max_code = 0, per_code = 0;
            XDisplayKeycodes(display, &min_code, &max_code);
            KeySym* map =
                XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
            if (map == nullptr) return false;
            for (int code = max_code; code >= min_code && codes.spare == 0; --code) {
                bool empty = true;
                for (int j = 0; j < per_code; ++j) empty = empty && map[(code - min_code) * per_code + j] == NoSymbol;
                if (empty) codes.spare = static_cast<KeyCode>(code);
            }
            XFree(map);
            if (codes.spare == 0) return false;
            KeySym v = XK_v;
            XChangeKeyboardMapping(display, codes.spare, 1, &v, 1);
            return true;
        });
        if (codes.spare == 0) return Result(std::in_place_index<1>, "no key for \"v\" and no free keycode to lend");
        if (error) return Result(std::in_place_index<1>, "no key for \"v\": " + *error);
        codes.v = codes.spare;
    }
    return Result(std::in_place_index<0>, std::make_unique<XTestKeyboard>(codes.control, codes.shift, codes.v));
}

}  // namespace halvane::platform
