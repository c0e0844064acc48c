// Launch at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/halvane.desktop (else
// ~/.config/autostart/halvane.desktop). Launch at login is on exactly when that file exists; the entry's
// Exec line quotes the executable's path by the Desktop Entry rules. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::platform {

std::filesystem::path autostart_entry_path();

// Quotes a path as one argument of a desktop entry's Exec key (reserved characters escaped, "%" doubled,
// then the key's own backslash escaping applied).
std::string desktop_exec_quote(std::string_view path);

bool autostart_enabled();

// Writes the entry (enabled) or removes it (disabled). Returns nothing or the error text.
std::optional<std::string> set_autostart(bool enabled);

}  // namespace halvane::platform
