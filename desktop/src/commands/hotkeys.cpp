// Presses are compared with both accelerators converted and parsed by the facility itself, so that a press
// and a setting that differ only in spelling ("<ctrl>" and "<Control>") still match.
#include "commands/hotkeys.h"

#include <iostream>

#include "settings/accelerator.h"

namespace halvane {

// Registers the two accelerators and decides what a press stands for. Both paths convert the
// settings' spelling with plugin_shortcut before the facility sees it. No table of registered
// shortcuts is kept: hotkey_action works out both from the settings it is given, so changed
// settings count from the next press.
std::optional<std::string> register_hotkey(HotkeyFacility& facility, const std::string& facility_form) {
    return facility.register_shortcut(facility_form);
}

std::string registration_problem(HotkeyFacility& facility, const std::string& facility_form,
                                 const std::string& error) {
    if (!facility.parse(facility_form)) return facility_form + " cannot be used as a hotkey (" + error + ").";
    return facility_form + " could not be registered \u2014 another app may have it (" + error + ").";
}

std::vector<std::string> register_startup_hotkeys(HotkeyFacility& facility, const Settings& settings) {
    std::vector<std::string> problems;
    for (const std::string& accelerator : {settings.dictationShortcut, settings.speakShortcut}) {
        std::string converted = settings::plugin_shortcut(accelerator);
        // A filled optional is the error. The loop goes on after it, so one taken hotkey does not
        // keep the other from being registered.
        if (auto error = register_hotkey(facility, converted)) {
            std::cerr << "[halvane] hotkey " << converted << ": " << *error << std::endl;
            problems.push_back(registration_problem(facility, converted, *error));
        } else {
            std::cerr << "[halvane] hotkey bound: " << converted << std::endl;
        }
    }
    return problems;
}

HotkeyAction hotkey_action(HotkeyFacility& facility, const Settings& settings, Shortcut pressed, KeyState state) {
    // Releases are dropped, otherwise one stroke would act twice.
    if (state != KeyState::pressed) return HotkeyAction::none;
    auto dictation = facility.parse(settings::plugin_shortcut(settings.dictationShortcut));
    // If both settings name the same shortcut, dictation wins. An accelerator that cannot be
    // parsed matches no press.
    if (dictation && *dictation == pressed) return HotkeyAction::dictation;
    auto speak = facility.parse(settings::plugin_shortcut(settings.speakShortcut));
    if (speak && *speak == pressed) return HotkeyAction::speak;
    return HotkeyAction::none;
}

}  // namespace halvane
