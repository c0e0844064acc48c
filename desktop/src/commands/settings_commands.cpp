// A failed hotkey registration in set_settings rolls back to the old hotkeys and changes nothing else;
// reset_settings keeps the defaults even when a default hotkey is taken, and says so in its note.
#include "commands/settings_commands.h"

#include "commands/hotkeys.h"
#include "commands/windows.h"
#include "settings/accelerator.h"

namespace halvane {
namespace {

// Applies changed or default settings to the running application and to the settings file. Both
// paths release all hotkeys, register the new pair, replace the current settings, save them and
// then place the widget. set_settings validates before it releases anything, so a refused shortcut
// leaves the old hotkeys working.
constexpr std::uint64_t minimum_linger_ms = 500;
constexpr std::uint64_t default_linger_ms = 6000;

}  // namespace

CommandOutcome set_settings(AppServices& services, Settings new_settings) {
    if (auto error = validate_shortcut(new_settings.dictationShortcut)) return *error;
    if (auto error = validate_shortcut(new_settings.speakShortcut)) return *error;
    // Too small a value gets the default, not the minimum: 499 becomes 6000, while 500 stays.
    if (new_settings.doneLingerMs < minimum_linger_ms) new_settings.doneLingerMs = default_linger_ms;

    Settings old_settings = settings::current();
    // Released first so that a shortcut kept from the old settings does not collide with its own
    // earlier registration.
    services.hotkeys.unregister_all();
    std::optional<std::string> failure;
    for (const std::string& accelerator : {new_settings.dictationShortcut, new_settings.speakShortcut}) {
        std::string converted = settings::plugin_shortcut(accelerator);
        if (auto error = register_hotkey(services.hotkeys, converted)) {
            // The loop does not stop at a failure, so when both fail the message is about the
            // speak shortcut.
            failure = registration_problem(services.hotkeys, converted, *error);
        }
    }
    if (failure) {
        // One of the new pair may have been registered, so it is released before the old pair
        // returns.
        services.hotkeys.unregister_all();
        register_hotkey(services.hotkeys, settings::plugin_shortcut(old_settings.dictationShortcut));
        register_hotkey(services.hotkeys, settings::plugin_shortcut(old_settings.speakShortcut));
        return *failure;
    }

    settings::replace_current(new_settings);
    std::string note;
    // The new settings are already in force here, so a failed save only changes the note and "ok"
    // stays true.
    if (auto error = settings::save(new_settings)) note = "hotkeys updated, but couldn't save settings: " + *error;
    place_widget(services.shell, new_settings);
    OrderedJson answer;
    answer["note"] = note;
    answer["ok"] = true;
    return answer;
}

CommandOutcome reset_settings(AppServices& services) {
    Settings defaults = Settings::defaults();
    services.hotkeys.unregister_all();
    std::string note;
    for (const std::string& accelerator : {defaults.dictationShortcut, defaults.speakShortcut}) {
        std::string converted = settings::plugin_shortcut(accelerator);
        if (auto error = register_hotkey(services.hotkeys, converted)) {
            note = converted +
                   " is currently taken by another app \u2014 the default is saved; free it (or close that app) and it "
                   "will work (" +
                   *error + ").";
        }
    }
    settings::replace_current(defaults);
    // Unlike in set_settings, a failed save is answered as an error; the defaults are already
    // current by then.
    if (auto error = settings::save(defaults)) return *error;
    place_widget(services.shell, defaults);
    OrderedJson answer;
    answer["note"] = note;
    // Parsed into ordered JSON so that the members keep the order to_json wrote them in.
    answer["settings"] = OrderedJson::parse(settings::to_json(defaults));
    return answer;
}

CommandOutcome hide_widget(AppServices& services) {
    // Without a widget window there is nothing to hide, and the answer is the same null.
    if (services.shell.has_window("widget")) services.shell.hide_window("widget");
    return OrderedJson(nullptr);
}

}  // namespace halvane
