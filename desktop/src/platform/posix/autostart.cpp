// The entry points at `APPIMAGE` when the program runs from an AppImage (the mounted path changes per run),
// else at this executable.
#include "platform/posix/autostart.h"

#include <cstdlib>

#include "util/data_file.h"

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

fs::path autostart_entry_path() {
    if (auto config = environment_text("XDG_CONFIG_HOME")) return fs::path(*config) / "autostart" / "halvane.desktop";
    fs::path home = environment_text("HOME").value_or(".");
    return home / ".config" / "autostart" / "halvane.desktop";
}

std::string desktop_exec_quote(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The Exec value is itself a string value of the entry, whose escape for a backslash is "\\".
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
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
    std::string content =
        "[Desktop Entry]\nType=Application\nName=Halvane\nExec=" + desktop_exec_quote(executable.string()) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto failure = write_data_file(entry, content)) return entry.string() + ": " + failure->message;
    return std::nullopt;
}

}  // namespace halvane::platform
