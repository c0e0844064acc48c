// Delivery of a finished transcript: always onto the clipboard; with auto-paste the paste chord goes to the
// focused window, and with restoring the text that was on the clipboard before comes back 1 s later. The
// clipboard and the keyboard are reached through the two small interfaces below (GTK and XTest in
// platform/, fakes in tests); the pauses go through a `Sleeper` so tests need not wait.
//
// Thread safety: `deliver` blocks (up to about 26 s) and runs in a task, never on the event-loop thread.
// Each clipboard read or write is made under one process-wide lock, never held across a pause.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace halvane::paste {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text, or a description of why there is none.
    virtual std::variant<std::string, std::string> read_text() = 0;
    // Replaces the clipboard's content with `text`; a description on failure.
    virtual std::optional<std::string> set_text(const std::string& text) = 0;
};

enum class Key { control, shift, v };

// One simulator instance; discarding it releases every key it still holds down.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual std::optional<std::string> press(Key key) = 0;
    virtual std::optional<std::string> release(Key key) = 0;
    virtual std::optional<std::string> click(Key key) = 0;
};

// Creates a simulator, or a description of why none can be made.
using KeyboardFactory = std::function<std::variant<std::unique_ptr<Keyboard>, std::string>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

enum class ShiftInChord { no, yes };

// Ctrl+Shift+V for exactly "ctrl-shift-v", Ctrl+V for anything else.
ShiftInChord chord_of(const std::string& paste_combo);

// Sends the chord: Control (and Shift) down, click v, then release them even when the click failed.
std::optional<std::string> paste_keys_task(Keyboard& keyboard, ShiftInChord shift);

struct DeliveryOptions {
    bool autoPaste = true;
    bool restoreClipboard = true;
    std::string pasteCombo = "ctrl-v";
};

struct DeliveryPorts {
    Clipboard& clipboard;
    KeyboardFactory keyboard;
    Sleeper sleep;
    std::chrono::milliseconds paste_timeout{25000};
};

// "pasted", "copied", or "clipboard: {e}" when the transcript cannot be placed on the clipboard.
std::string deliver(const std::string& transcript, const DeliveryOptions& options, DeliveryPorts ports);

}  // namespace halvane::paste
