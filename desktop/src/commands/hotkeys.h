// The two global hotkeys: registration through the facility (at start-up and by the settings commands) and
// the handler of presses, which compares a press with the current settings, dictation first.
// Safe on any thread; the facility serialises its own work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/shell.h"
#include "settings/settings.h"

namespace halvane {

// Asks the facility to register `facility_form`; returns nothing or the facility's error text. Logs nothing.
std::optional<std::string> register_hotkey(HotkeyFacility& facility, const std::string& facility_form);

// The settings page's message for a failed registration: "{s} cannot be used as a hotkey ({e})." when the
// facility cannot parse {s} (no key of this keyboard), else "{s} could not be registered — another app may
// have it ({e})."
std::string registration_problem(HotkeyFacility& facility, const std::string& facility_form, const std::string& error);

// Start-up registration: the dictation then the speak accelerator, one "[halvane] hotkey bound: {s}" or
// "[halvane] hotkey {s}: {e}" line after each. Nothing is validated or unregistered first. Returns, per
// failure, the message for the settings page (`registration_problem`).
std::vector<std::string> register_startup_hotkeys(HotkeyFacility& facility, const Settings& settings);

// What a press of a registered shortcut means under `settings`.
enum class HotkeyAction { none, dictation, speak };
HotkeyAction hotkey_action(HotkeyFacility& facility, const Settings& settings, Shortcut pressed, KeyState state);

}  // namespace halvane
