// Hotkey accelerators as the settings page writes them ("<Control><Shift>space"): the validation applied
// before new settings are accepted, and the conversion into the hotkey facility's form
// ("Control+Shift+Space"). Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// Nothing when `accelerator` is acceptable, else the user-facing message.
std::optional<std::string> validate_shortcut(std::string_view accelerator);

namespace settings {
// The facility form of an accelerator, converted as stored (neither trimmed nor validated).
std::string plugin_shortcut(std::string_view accelerator);
}  // namespace settings

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace halvane
