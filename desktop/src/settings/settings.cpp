// settings.json: one reader that applies the file's strict rules (a broken rule makes the whole file
// unusable, so half-read settings never mix with defaults), one writer for the compact and the pretty form,
// and the process-wide store behind a read-write lock.
#include "settings/settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <vector>

#include "util/data_file.h"
#include "util/json_document.h"

namespace halvane {
namespace {

using nlohmann::json;

// Converts a Settings record to and from JSON text and keeps the copy that the process shares.
// Reading goes from load through parse to read_member, which picks a typed reader by the member's
// index; the first refusal drops the whole result and load falls back to the defaults. Writing
// goes through member_texts, which turns values into finished JSON fragments, so the compact and
// pretty writers differ only in layout. The shared copy is filled from load on first use and is
// separate from the file: save leaves the copy alone, and replace_current leaves the file alone.
constexpr std::array<std::string_view, 4> corner_names = {"top-left", "top-right", "bottom-left", "bottom-right"};
// A name's position here is both its case number in read_member and its slot in the array form.
// Inserting or reordering names means changing that switch too, and it changes what existing array
// documents mean.
constexpr std::array<std::string_view, 16> member_names = {
    "dictationShortcut", "speakShortcut", "autoPaste",    "pasteCombo",   "restoreClipboard", "widgetCorner",
    "widgetMargin",      "widgetX",       "widgetY",      "doneLingerMs", "soundCues",        "sttModel",
    "ttsModel",          "voice",         "speakingRate", "port"};

// Accepts only whole numbers that fit Int, so nothing is wrapped or clipped: 70000 for the 16-bit
// port exceeds 65535 and is refused, leaving `out` untouched.
template <typename Int>
bool read_integer(const json& value, Int& out) {
    if (!value.is_number_integer()) return false;  // a fraction or an exponent makes a float
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
        out = static_cast<Int>(v);
        return true;
    }
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return false;
    // The sign is tested before the cast because a negative number cast to unsigned turns huge: -5
    // for widgetMargin would otherwise fail the upper bound.
    if (v >= 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return false;
    out = static_cast<Int>(v);
    return true;
}

bool read_text(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool read_bool(const json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// An explicit null clears the value and counts as success, unlike the plain readers, which refuse
// null.
bool read_optional_i32(const json& value, std::optional<std::int32_t>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    std::int32_t v = 0;
    if (!read_integer(value, v)) return false;
    out = v;
    return true;
}

bool read_corner(const json& value, WidgetCorner& out) {
    const json* name = &value;
    if (value.is_object()) {
        // The externally tagged form {"bottom-left": null} names the same unit value.
        if (value.size() != 1 || !value.begin().value().is_null()) return false;
        auto corner = parse_widget_corner(value.begin().key());
        if (!corner) return false;
        out = *corner;
        return true;
    }
    if (!name->is_string()) return false;
    auto corner = parse_widget_corner(name->get_ref<const std::string&>());
    if (!corner) return false;
    out = *corner;
    return true;
}

// Callers keep the index below member_names.size(). A false result may leave earlier members of
// `s` already changed, so parse discards the record.
bool read_member(std::size_t index, const json& value, Settings& s) {
    switch (index) {
        case 0:
            return read_text(value, s.dictationShortcut);
        case 1:
            return read_text(value, s.speakShortcut);
        case 2:
            return read_bool(value, s.autoPaste);
        case 3:
            return read_text(value, s.pasteCombo);
        case 4:
            return read_bool(value, s.restoreClipboard);
        case 5:
            return read_corner(value, s.widgetCorner);
        case 6:
            return read_integer(value, s.widgetMargin);
        case 7:
            return read_optional_i32(value, s.widgetX);
        case 8:
            return read_optional_i32(value, s.widgetY);
        case 9:
            return read_integer(value, s.doneLingerMs);
        case 10:
            return read_bool(value, s.soundCues);
        case 11:
            return read_text(value, s.sttModel);
        case 12:
            return read_text(value, s.ttsModel);
        case 13:
            return read_text(value, s.voice);
        case 14: {
            // Whole numbers pass as well as fractions, so a rate of 2 is read as 2.0.
            if (!value.is_number()) return false;
            // A number past the float range would be saved as null, which the next start refuses along
            // with every other setting.
            const auto rate = static_cast<float>(value.get<double>());
            if (!std::isfinite(rate)) return false;
            s.speakingRate = rate;
            return true;
        }
        case 15:
            return read_integer(value, s.port);
    }
    return false;
}

std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest text that reads back as the same float, always with a decimal point or exponent.
std::string float_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // to_chars writes 1.0f as "1", which becomes "1.0"; "1.25" and "1e+20" already show that they
    // are floats and stay unchanged.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Each second element is already valid JSON text, quotes included, so the writers must not quote
// it again. An unset widgetX or widgetY is left out, and reading the text back leaves it unset.
std::vector<std::pair<std::string_view, std::string>> member_texts(const Settings& s) {
    std::vector<std::pair<std::string_view, std::string>> members;
    members.emplace_back("dictationShortcut", quoted(s.dictationShortcut));
    members.emplace_back("speakShortcut", quoted(s.speakShortcut));
    members.emplace_back("autoPaste", s.autoPaste ? "true" : "false");
    members.emplace_back("pasteCombo", quoted(s.pasteCombo));
    members.emplace_back("restoreClipboard", s.restoreClipboard ? "true" : "false");
    members.emplace_back("widgetCorner", quoted(std::string(widget_corner_name(s.widgetCorner))));
    members.emplace_back("widgetMargin", std::to_string(s.widgetMargin));
    if (s.widgetX) members.emplace_back("widgetX", std::to_string(*s.widgetX));
    if (s.widgetY) members.emplace_back("widgetY", std::to_string(*s.widgetY));
    members.emplace_back("doneLingerMs", std::to_string(s.doneLingerMs));
    members.emplace_back("soundCues", s.soundCues ? "true" : "false");
    members.emplace_back("sttModel", quoted(s.sttModel));
    members.emplace_back("ttsModel", quoted(s.ttsModel));
    members.emplace_back("voice", quoted(s.voice));
    members.emplace_back("speakingRate", float_text(s.speakingRate));
    members.emplace_back("port", std::to_string(s.port));
    return members;
}

// A variable that is set but empty counts as unset, so app_data_dir moves on to its next choice.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

struct SettingsStore {
    std::shared_mutex lock;
    std::optional<Settings> value;
};

SettingsStore& store() {
    static SettingsStore instance;
    return instance;
}

// Fills the store once; callers hold no lock.
void fill_store_once() {
    static std::once_flag filled;
    // Threads arriving during the first load wait here until it ends. If load throws, the flag
    // stays unset and the next caller tries again.
    std::call_once(filled, [] {
        Settings loaded = settings::load();
        // The file is read before this lock is taken. The mutex is not recursive, so a caller
        // already holding it would deadlock here.
        std::unique_lock guard(store().lock);
        if (!store().value) store().value = loaded;
    });
}

}  // namespace

std::string_view widget_corner_name(WidgetCorner corner) {
    // The enum's values 0 to 3 index the table unchecked, so the enumerators and corner_names must
    // keep the same order.
    return corner_names[static_cast<std::size_t>(corner)];
}

std::optional<WidgetCorner> parse_widget_corner(std::string_view name) {
    for (std::size_t i = 0; i < corner_names.size(); ++i) {
        if (corner_names[i] == name) return static_cast<WidgetCorner>(i);
    }
    return std::nullopt;
}

namespace settings {

// The environment is read again on every call. HALVANE_HOME names the folder itself, while the
// other choices add a halvane subfolder.
std::filesystem::path app_data_dir() {
    if (auto home = environment_text("HALVANE_HOME")) return *home;
    if (auto config = environment_text("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "halvane";
    if (auto home = environment_text("HOME")) return std::filesystem::path(*home) / ".config" / "halvane";
    return std::filesystem::path(".") / "halvane";
}

std::optional<Settings> parse(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t\r\n");
    // Only an object or an array may follow the JSON white space. A bare string is refused here,
    // and so is a leading byte order mark.
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
    std::optional<json> document = parse_json_without_duplicates(text);
    if (!document) return std::nullopt;

    Settings result;
    if (document->is_object()) {
        for (const auto& [key, value] : document->items()) {
            for (std::size_t i = 0; i < member_names.size(); ++i) {
                // A key that matches no name never reaches read_member, so unknown members pass
                // whatever their value is.
                if (member_names[i] == key && !read_member(i, value, result)) return std::nullopt;
            }
        }
        return result;
    }
    // The first character was '{' or '[', so what is left is an array. A shorter one sets only the
    // leading members: three elements set the two shortcuts and autoPaste, and the rest keep their
    // defaults.
    if (document->size() > member_names.size()) return std::nullopt;
    for (std::size_t i = 0; i < document->size(); ++i) {
        if (!read_member(i, (*document)[i], result)) return std::nullopt;
    }
    return result;
}

std::string to_json(const Settings& value) {
    std::string text = "{";
    bool first = true;
    for (const auto& [name, member] : member_texts(value)) {
        if (!first) text += ",";
        first = false;
        text += "\"" + std::string(name) + "\":" + member;
    }
    return text + "}";
}

std::string to_pretty_json(const Settings& value) {
    std::string text = "{\n";
    auto members = member_texts(value);
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += "  \"" + std::string(members[i].first) + "\": " + members[i].second;
        text += i + 1 < members.size() ? ",\n" : "\n";
    }
    return text + "}";
}

Settings load() {
    std::optional<std::string> text = read_text_file(app_data_dir() / "settings.json");
    if (!text) return Settings::defaults();
    return parse(*text).value_or(Settings::defaults());
}

std::optional<std::string> save(const Settings& value) {
    // The callback judges the file already on disk by the same rules as load, so a file that load
    // could not use is recognised before it is replaced.
    auto failure = write_data_file(app_data_dir() / "settings.json", to_pretty_json(value),
                                   [](std::string_view existing) { return parse(existing).has_value(); });
    if (!failure) return std::nullopt;
    switch (failure->step) {
        case WriteStep::create_folder:
            return failure->message;
        case WriteStep::write_temporary:
            return "write settings.json: " + failure->message;
        case WriteStep::replace_target:
            return "replace settings.json: " + failure->message;
    }
    return failure->message;
}

Settings current() {
    fill_store_once();
    std::shared_lock guard(store().lock);
    // The copy is made while the shared lock is held, so a caller never sees a half-assigned
    // record. The value is present because fill_store_once has returned.
    return *store().value;
}

void replace_current(const Settings& value) {
    // Filling first uses up the once flag, so no later call to current reads the file into the
    // store.
    fill_store_once();
    std::unique_lock guard(store().lock);
    store().value = value;
}

}  // namespace settings

std::filesystem::path app_data_dir() {
    return settings::app_data_dir();
}

}  // namespace halvane
