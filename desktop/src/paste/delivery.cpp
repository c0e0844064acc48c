// The order of clipboard reads and writes, pauses and the chord of one delivery.
#include "paste/delivery.h"

#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace halvane::paste {
namespace {

// One mutex serves every delivery in the process. It is built on first use, and C++ makes that
// first use safe when several threads arrive together.
std::mutex& clipboard_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

ShiftInChord chord_of(const std::string& paste_combo) {
    return paste_combo == "ctrl-shift-v" ? ShiftInChord::yes : ShiftInChord::no;
}

// Errors are reported in the order click, Shift release, Control release, so the earliest cause
// wins. A failed press returns at once: if Shift fails, Control is still down and comes up only
// when the caller discards the keyboard.
std::optional<std::string> paste_keys_task(Keyboard& keyboard, ShiftInChord shift) {
    if (auto error = keyboard.press(Key::control)) return error;
    if (shift == ShiftInChord::yes) {
        if (auto error = keyboard.press(Key::shift)) return error;
    }
    auto click_error = keyboard.click(Key::v);
    std::optional<std::string> shift_error;
    if (shift == ShiftInChord::yes) shift_error = keyboard.release(Key::shift);
    auto control_error = keyboard.release(Key::control);
    if (click_error) return click_error;
    if (shift_error) return shift_error;
    return control_error;
}

std::string deliver(const std::string& transcript, const DeliveryOptions& options, DeliveryPorts ports) {
    std::optional<std::string> previous;
    {
        std::lock_guard guard(clipboard_lock());
        auto text = ports.clipboard.read_text();
        // Both alternatives are std::string, so only the index tells text (0) from an error (1).
        // After an error previous stays empty and nothing is restored later.
        if (text.index() == 0) previous = std::get<0>(text);
    }
    {
        std::lock_guard guard(clipboard_lock());
        if (auto error = ports.clipboard.set_text(transcript)) return "clipboard: " + *error;
    }
    if (!options.autoPaste) return "copied";
    ports.sleep(std::chrono::milliseconds(120));

    // The chord runs on a thread of its own so that a simulator that hangs cannot hold the dictation.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    // The future is taken before the thread starts. The promise is shared, so a thread that
    // finishes after the timeout still has a valid place for its answer.
    auto answer = outcome->get_future();
    ShiftInChord shift = chord_of(options.pasteCombo);
    // The thread gets its own copy of the factory because it may outlive this call and the ports
    // parameter.
    KeyboardFactory make_keyboard = ports.keyboard;
    try {
        std::thread([outcome, shift, make_keyboard] {
            try {
                auto keyboard = make_keyboard();
                if (auto* error = std::get_if<std::string>(&keyboard)) {
                    outcome->set_value(*error);
                    return;
                }
                outcome->set_value(paste_keys_task(*std::get<std::unique_ptr<Keyboard>>(keyboard), shift));
            } catch (const std::exception& error) {
                outcome->set_value(std::string(error.what()));
            }
        }).detach();
    } catch (const std::system_error& error) {
        // The thread never ran, so the promise is still unset and can carry the start error to the
        // wait below.
        outcome->set_value(std::string(error.what()));
    }
    std::optional<std::string> failure;
    if (answer.wait_for(ports.paste_timeout) != std::future_status::ready) {
        failure = "paste injection timed out after 25s";
    } else {
        failure = answer.get();
    }
    if (failure) {
        std::cerr << "[halvane] paste injection unavailable: " << *failure << "\n";
        return "copied";
    }
    // Reached only after a successful chord; every failure has returned with the transcript still
    // on the clipboard, ready for pasting by hand. The pause gives the focused window time to read
    // the transcript before the old text replaces it.
    if (previous && options.restoreClipboard) {
        ports.sleep(std::chrono::seconds(1));
        std::lock_guard guard(clipboard_lock());
        ports.clipboard.set_text(*previous);
    }
    return "pasted";
}

}  // namespace halvane::paste
