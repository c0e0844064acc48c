// The settings commands: replace all settings, reset them to the defaults (both re-register the hotkeys,
// save settings.json and place the widget), and hide the widget. Run inside the dispatcher's call.
#pragma once

#include "commands/command_services.h"
#include "settings/settings.h"

namespace halvane {

// {"note": text, "ok": true}, or a validation or hotkey-registration message.
CommandOutcome set_settings(AppServices& services, Settings new_settings);
// {"note": text, "settings": the defaults}, or the save's error text.
CommandOutcome reset_settings(AppServices& services);
// null.
CommandOutcome hide_widget(AppServices& services);

}  // namespace halvane
