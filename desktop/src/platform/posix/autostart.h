// Launch at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/halvane.desktop (else
// ~/.config/autostart/halvane.desktop). Launch at login is on exactly when that file exists; the entry's
// Exec line quotes its arguments by the Desktop Entry rules. The variables that choose the data folder, the
// server configuration, the server program and its port travel in it when they are set as it is written, so
// that the login starts what the user ran (a scripts/run session's halvane on that session's folder, not on
// the user's own). Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::platform {

std::filesystem::path autostart_entry_path();

// Quotes a text as one argument of a desktop entry's Exec key (reserved characters escaped, "%" doubled,
// then the key's own escaping of backslashes, line breaks, tabs and carriage returns applied).
std::string desktop_exec_quote(std::string_view argument);

// One variable that the entry sets for the program it starts.
struct EnvironmentSetting {
    std::string name;
    std::string value;
};

// The HALVANE_HOME, HALVANE_CONFIG, HALVANE_BIN and HALVANE_PORT of this process that are set and not empty,
// in that order, the paths made absolute against the working folder (the login starts the program
// elsewhere).
std::vector<EnvironmentSetting> autostart_environment();

// The Exec value that starts `executable`: its quoted path alone without settings, else env(1) with each
// NAME=value as one quoted argument before it; env(1) would take a path holding "=" for one more
// assignment, so such a path is started by /bin/sh, which env(1) starts.
std::string autostart_exec_value(const std::filesystem::path& executable,
                                 const std::vector<EnvironmentSetting>& environment);

bool autostart_enabled();

// Writes the entry (enabled) or removes it (disabled). Returns nothing or the error text; the executable's
// path or a carried value that is not UTF-8 is refused, since no desktop entry can hold it.
std::optional<std::string> set_autostart(bool enabled);

}  // namespace halvane::platform
