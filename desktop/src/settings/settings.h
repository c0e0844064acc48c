// The user's preferences: the `Settings` record with its defaults, its JSON forms, settings.json in the
// application-data folder, and the process-wide copy that every other module reads.
//
// Thread safety: `current` and `replace_current` may be called from any thread (a read-write lock guards
// the store, held only for the copy or the assignment); `load`, `save` and the JSON functions are
// re-entrant. Saves never share a temporary file, so two saves at the same moment cannot corrupt the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

enum class WidgetCorner : std::uint8_t { top_left = 0, top_right = 1, bottom_left = 2, bottom_right = 3 };

// Returns the JSON text of a corner ("top-left", ...).
std::string_view widget_corner_name(WidgetCorner corner);
// Returns the corner whose text is exactly `name`, or nothing.
std::optional<WidgetCorner> parse_widget_corner(std::string_view name);

// Members in declaration order, which is also the order of every JSON form.
struct Settings {
    std::string dictationShortcut = "<Control>space";
    std::string speakShortcut = "<Control><Shift>space";
    bool autoPaste = true;
    std::string pasteCombo = "ctrl-v";
    bool restoreClipboard = true;
    WidgetCorner widgetCorner = WidgetCorner::bottom_right;
    std::int32_t widgetMargin = 24;
    std::optional<std::int32_t> widgetX;
    std::optional<std::int32_t> widgetY;
    std::uint64_t doneLingerMs = 6000;
    bool soundCues = true;
    std::string sttModel = "stt";
    std::string ttsModel = "tts";
    std::string voice = "alba";
    float speakingRate = 1.0f;
    std::uint16_t port = 7424;

    static Settings defaults() { return Settings{}; }
    bool operator==(const Settings&) const = default;
};

namespace settings {

// The folder that holds settings.json and every other data file: `HALVANE_HOME`, else
// $XDG_CONFIG_HOME/halvane, else $HOME/.config/halvane, else ./halvane. Creates nothing.
std::filesystem::path app_data_dir();

// Reads a settings document by the file's rules: an object (known keys typed, unknown keys skipped, absent
// keys defaulted) or an array read by position. Returns nothing when any rule is broken.
std::optional<Settings> parse(std::string_view text);

// The compact JSON text (get_settings, reset_settings) and the pretty file text of `value`.
std::string to_json(const Settings& value);
std::string to_pretty_json(const Settings& value);

// settings.json read whole; the defaults when it is missing or unusable. Never fails, writes nothing.
Settings load();

// Writes settings.json atomically. Returns the error text ("write settings.json: {e}", "replace
// settings.json: {e}", or the bare system text when the folder cannot be created) or nothing.
std::optional<std::string> save(const Settings& value);

// A copy of the process-wide settings, filled from `load` on first use.
Settings current();
// Replaces the process-wide settings (does not write the file).
void replace_current(const Settings& value);

}  // namespace settings

// The application-data folder for every desktop data file. On this platform it is the same folder as
// `settings::app_data_dir`.
std::filesystem::path app_data_dir();

}  // namespace halvane
