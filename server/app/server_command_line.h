// The server's command line: which arguments it knows, the usage text, and how the arguments become
// the final configuration (file or built-in defaults, then single overrides, then the checks that hold
// whatever the source of a value). Arguments are matched as whole, case-sensitive texts; an option and
// its value are two arguments; unknown arguments are ignored. Pure functions apart from the file
// reads of initial_server_config and the folder queries of executable_folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/server_config.h"
#include "engine/core/log.h"

namespace quorvel::server {

// The known arguments as found; valued options hold their text unchanged (even when it starts with "--").
struct ServerCommandLine {
    bool help = false;  // "--help" or "-h"
    bool ui = false;
    bool no_ui = false;
    bool ui_management = false;
    bool log = false;
    std::optional<std::string> program_path;  // the first argument, when present
    std::optional<std::string> config;
    std::optional<std::string> log_file;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::optional<std::string> cors_origins;
    std::optional<std::string> backend;
    std::optional<std::string> device;
    std::optional<std::string> threads;
    std::optional<std::string> busy_timeout_ms;
    std::optional<std::string> model_spec_override;
};

// The argument after the first argument equal to `name`, searched from the first argument after the
// program name up to the last but one (so an option given last counts as absent).
std::optional<std::string> option_value(int argc, const char* const* argv, std::string_view name);
// True when any argument after the program name equals `flag`.
bool has_flag(int argc, const char* const* argv, std::string_view flag);

ServerCommandLine read_server_command_line(int argc, const char* const* argv);

// The text printed for "--help" and "-h", newline-terminated lines.
std::string server_usage_text();

// Throws "missing required --config argument (or use --ui for the native WebUI)" when neither
// "--config" has a value nor "--ui" is given.
void require_config_or_ui(const ServerCommandLine& command_line);

// Logging is on with "--log" or a "--log-file" value.
engine::core::LogConfig command_line_log_config(const ServerCommandLine& command_line);

// The configuration file named by "--config", or without one the built-in defaults with model
// management and lazy loading on (a native model-management host).
ServerConfig initial_server_config(const ServerCommandLine& command_line);

// Applies the command line over `config` in a fixed order ("--ui", "--no-ui", "--ui-management",
// "--host", "--port", "--cors-origins", "--backend", "--device", "--threads", "--busy-timeout-ms",
// "--model-spec-override"). Integers are read like std::stoi ("invalid stoi argument",
// "stoi argument out of range"); backends as parse_server_backend.
void apply_command_line(ServerConfig& config, const ServerCommandLine& command_line);

// The checks of the merged configuration, whichever source gave a value.
void check_server_config(const ServerConfig& config);

// The system's link to the running executable. A program started through PATH is named without a
// folder, so its program path says nothing about where it lies.
inline constexpr const char* kRunningExecutableLink = "/proc/self/exe";

// The folder of the running executable: the folder of the target of `self_link` when that link can be
// read; else the folder holding the executable named by the program path (made absolute and lexically
// normal); else the current folder, when that path is absent, empty or names no regular file. Throws
// the filesystem error of current_path() when it gets there and the current folder cannot be read.
std::filesystem::path executable_folder(const ServerCommandLine& command_line, const std::filesystem::path& self_link);

}  // namespace quorvel::server
