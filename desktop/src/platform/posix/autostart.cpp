// The entry points at `APPIMAGE` when the program runs from an AppImage (the mounted path changes per run),
// else at this executable.
#include "platform/posix/autostart.h"

#include <array>
#include <cstdlib>

#include "util/data_file.h"
#include "util/utf8.h"

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

struct CarriedVariable {
    const char* name;
    bool is_path;
};

// What decides which data folder, server configuration, server program and port a start uses.
constexpr std::array<CarriedVariable, 4> carried_variables = {{
    {"HALVANE_HOME", true},
    {"HALVANE_CONFIG", true},
    {"HALVANE_BIN", true},
    {"HALVANE_PORT", false},
}};

// env(1) takes every argument that holds "=" before the program for one more assignment ("--" included), so
// a program path holding one is handed to a shell as its $0 instead.
constexpr std::array<std::string_view, 3> program_by_shell = {"/bin/sh", "-c", "exec \"$0\""};

// GLib reads an entry's values as UTF-8 and refuses the entry otherwise: such a value is refused here,
// rather than written into an entry that would start nothing.
std::optional<std::string> unwritable_value(const fs::path& executable,
                                            const std::vector<EnvironmentSetting>& environment) {
    const std::string not_utf8 = " is not UTF-8 text, which a desktop entry cannot hold";
    if (!valid_utf8(executable.string())) return "the executable's path" + not_utf8;
    for (const auto& setting : environment) {
        if (!valid_utf8(setting.value)) return setting.name + not_utf8;
    }
    return std::nullopt;
}

}  // namespace

fs::path autostart_entry_path() {
    if (auto config = environment_text("XDG_CONFIG_HOME")) return fs::path(*config) / "autostart" / "halvane.desktop";
    fs::path home = environment_text("HOME").value_or(".");
    return home / ".config" / "autostart" / "halvane.desktop";
}

std::string desktop_exec_quote(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The Exec value is itself a string value of the entry, which escapes a backslash as "\\", and a line break,
    // tab or carriage return as "\n", "\t" or "\r": a raw line break would end the entry's line.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::vector<EnvironmentSetting> autostart_environment() {
    std::vector<EnvironmentSetting> settings;
    for (const auto& variable : carried_variables) {
        auto value = environment_text(variable.name);
        if (!value) continue;
        if (variable.is_path) {
            std::error_code error;
            fs::path absolute = fs::absolute(*value, error);
            if (!error) value = absolute.string();
        }
        settings.push_back({variable.name, *value});
    }
    return settings;
}

std::string autostart_exec_value(const fs::path& executable, const std::vector<EnvironmentSetting>& environment) {
    if (environment.empty()) return desktop_exec_quote(executable.string());
    std::string value = "env";
    for (const auto& setting : environment) value += " " + desktop_exec_quote(setting.name + "=" + setting.value);
    if (executable.string().find('=') != std::string::npos) {
        for (std::string_view word : program_by_shell) value += " " + desktop_exec_quote(word);
    }
    return value + " " + desktop_exec_quote(executable.string());
}

bool autostart_enabled() {
    std::error_code error;
    return fs::is_regular_file(autostart_entry_path(), error);
}

std::optional<std::string> set_autostart(bool enabled) {
    fs::path entry = autostart_entry_path();
    std::error_code error;
    if (!enabled) {
        if (!autostart_enabled()) return std::nullopt;
        if (!fs::remove(entry, error) && error) return entry.string() + ": " + system_error_text(error);
        return std::nullopt;
    }
    fs::path executable;
    if (auto appimage = environment_text("APPIMAGE"); appimage && fs::exists(*appimage, error)) {
        executable = *appimage;
    } else {
        executable = fs::read_symlink("/proc/self/exe", error);
        if (error) return "cannot locate the executable: " + system_error_text(error);
    }
    std::vector<EnvironmentSetting> environment = autostart_environment();
    if (auto refusal = unwritable_value(executable, environment)) return refusal;
    std::string content =
        "[Desktop Entry]\nType=Application\nName=Halvane\nExec=" + autostart_exec_value(executable, environment) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto failure = write_data_file(entry, content)) return entry.string() + ": " + failure->message;
    return std::nullopt;
}

}  // namespace halvane::platform
