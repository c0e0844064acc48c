// Command-line reading for the server. Integer values keep the lenient std::stoi reading the program
// has always had (digits followed by letters read as the digits), through our own parser so that the
// failure texts are the same on every platform.
#include "app/server_command_line.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include <ggml.h>

#include "engine/core/number_parsing.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// The marker {default_backend} in this text is filled in by server_usage_text, which expects to
// find it and replaces its first occurrence only.
constexpr std::string_view kUsageText =
    R"usage(mellorin_server [--config <server.json>] [--ui] [--host <ip>] [--port <port>] [--backend <backend>]
                [--device <id>] [--threads <n>] [--busy-timeout-ms <ms>]
                [--model-spec-override <json-or-directory>]
                [--log] [--log-file <path>]
                [--cors-origins <origins>]
  --ui                             serve the embedded WebUI; without --config, start
                                   as a native model-management host
  --no-ui                          disable the embedded WebUI
  --ui-management                  allow WebUI model load/unload and temporary uploads
  --backend cpu|cuda|hip|rocm|vulkan|metal  default {default_backend}, the first this build has (rocm is an alias for hip)
  --busy-timeout-ms <ms>           fail a request with 503 when the model has been
                                   busy this long; default 300000, 0 disables
  --cors-origins "*"              experimental; disabled by default. Allows browser
                                   requests from any origin for trusted local demos only

Endpoints:
  GET  /                           embedded WebUI (enabled by default with a config)
  GET  /health
  GET  /v1/models
  POST /v1/models/load             available with --ui-management
  POST /v1/models/unload           available with --ui-management
  POST /v1/ui/upload               temporary browser upload for WebUI requests
  POST /v1/ui/models/install       background package download/preparation
  POST /v1/ui/models/install/stop  stop one active package download
  POST /v1/ui/models/clean-partial remove abandoned package staging files
  POST /v1/ui/models/delete        remove one installed package precision
  GET  /v1/ui/models-root          current and binary-local default models folders
  POST /v1/ui/models-root          select a models folder (empty path restores default)
  POST /v1/ui/browse-directories   list local folders for the native folder picker
  GET  /v1/ui/models/install-status[?id=<package>]
  GET  /v1/ui/models/package-sizes package sizes from metadata-only checks
  GET  /v1/audio/voices?model=<id>
  POST /v1/audio/speech
  POST /v1/audio/transcriptions
       streaming: speech with stream_format sse|audio, transcriptions with stream=true
  POST /v1/audio/transcriptions/live?model=<id>
       raw PCM in a chunked body, transcript deltas as SSE on the same connection
  POST /v1/tasks/run
)usage";

// Converts only; the limits for port, threads and busy timeout are enforced later by
// check_server_config, once all settings are merged.
int32_t read_int_option(const std::string& text) {
    return engine::core::parse_stoi_prefix(text);
}

}  // namespace

// The first occurrence of a name wins, and the argument after it is taken as the value whatever it
// looks like. The loop stops one short of the end so that argv[i + 1] stays within the arguments;
// a name in last place therefore reads as not given.
std::optional<std::string> option_value(int argc, const char* const* argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) {
            return argv[i + 1] != nullptr ? std::string(argv[i + 1]) : std::string();
        }
    }
    return std::nullopt;
}

// Compares whole arguments, so --ui-management does not also switch on --ui, nor --log-file the
// flag --log. The search starts at 1 to skip the program's name.
bool has_flag(int argc, const char* const* argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && flag == argv[i]) {
            return true;
        }
    }
    return false;
}

// Only collects text: nothing is converted or checked here, and arguments it does not know are
// passed over. The optionals keep "not given" apart from "given as empty", a difference
// apply_command_line relies on.
ServerCommandLine read_server_command_line(int argc, const char* const* argv) {
    ServerCommandLine command_line;
    command_line.help = has_flag(argc, argv, "--help") || has_flag(argc, argv, "-h");
    command_line.ui = has_flag(argc, argv, "--ui");
    command_line.no_ui = has_flag(argc, argv, "--no-ui");
    command_line.ui_management = has_flag(argc, argv, "--ui-management");
    command_line.log = has_flag(argc, argv, "--log");
    // A program can be started with no arguments at all, not even its own name; program_path then
    // stays unset and executable_folder goes on without it.
    if (argc >= 1 && argv[0] != nullptr) {
        command_line.program_path = argv[0];
    }
    command_line.config = option_value(argc, argv, "--config");
    command_line.log_file = option_value(argc, argv, "--log-file");
    command_line.host = option_value(argc, argv, "--host");
    command_line.port = option_value(argc, argv, "--port");
    command_line.cors_origins = option_value(argc, argv, "--cors-origins");
    command_line.backend = option_value(argc, argv, "--backend");
    command_line.device = option_value(argc, argv, "--device");
    command_line.threads = option_value(argc, argv, "--threads");
    command_line.busy_timeout_ms = option_value(argc, argv, "--busy-timeout-ms");
    command_line.model_spec_override = option_value(argc, argv, "--model-spec-override");
    return command_line;
}

std::string server_usage_text() {
    std::string text(kUsageText);
    const std::string_view placeholder = "{default_backend}";
    // If the marker were dropped from the text, find would return npos and replace would throw
    // std::out_of_range, so the two must be edited together.
    text.replace(text.find(placeholder), placeholder.size(), backend_name(default_server_backend()));
    return text;
}

// Not repeated by initial_server_config, which without --config quietly builds a configuration
// from defaults, so this has to be called before it.
void require_config_or_ui(const ServerCommandLine& command_line) {
    if (!command_line.config && !command_line.ui) {
        throw std::runtime_error("missing required --config argument (or use --ui for the native WebUI)");
    }
}

engine::core::LogConfig command_line_log_config(const ServerCommandLine& command_line) {
    engine::core::LogConfig log_config;
    // Naming a log file is enough to turn logging on; --log is not needed as well.
    log_config.enabled = command_line.log || command_line.log_file.has_value();
    log_config.log_file = command_line.log_file;
    return log_config;
}

// With --config the file supplies the starting values. Without it the server begins with
// management on and lazy loading set; the UI switch itself is not touched here but follows from
// --ui in apply_command_line.
ServerConfig initial_server_config(const ServerCommandLine& command_line) {
    if (command_line.config) {
        return load_server_config(fs::path(*command_line.config));
    }
    ServerConfig config;
    config.ui_management = true;
    config.lazy_load = true;
    return config;
}

// Overrides only what was given on the command line and leaves the rest as the file or the
// defaults set it. It belongs between initial_server_config and check_server_config, so that the
// checks see the final values.
void apply_command_line(ServerConfig& config, const ServerCommandLine& command_line) {
    if (command_line.ui) {
        config.ui = true;
    }
    // Tested after --ui, so --no-ui wins when both are given.
    if (command_line.no_ui) {
        config.ui = false;
    }
    if (command_line.ui_management) {
        config.ui_management = true;
    }
    if (command_line.host) {
        config.host = *command_line.host;
    }
    if (command_line.port) {
        config.port = read_int_option(*command_line.port);
    }
    // An empty value counts as given: --cors-origins "" switches off a "*" that came from the
    // configuration file.
    if (command_line.cors_origins) {
        config.cors_origins = *command_line.cors_origins;
    }
    if (command_line.backend) {
        config.backend = parse_server_backend(*command_line.backend);
    }
    if (command_line.device) {
        config.device = read_int_option(*command_line.device);
    }
    if (command_line.threads) {
        config.threads = read_int_option(*command_line.threads);
    }
    if (command_line.busy_timeout_ms) {
        config.busy_timeout_ms = read_int_option(*command_line.busy_timeout_ms);
    }
    if (command_line.model_spec_override) {
        config.model_spec_override = fs::path(*command_line.model_spec_override);
    }
}

// Works on the merged configuration, so values from the file are held to the same limits, although
// the messages name the command-line options. It throws at the first value that fails.
void check_server_config(const ServerConfig& config) {
    // The rest of the server compares this setting with "*" alone, so a list of origins would have
    // no effect; it is refused at the start instead.
    if (!config.cors_origins.empty() && config.cors_origins != "*") {
        throw std::runtime_error("--cors-origins must be '*' (allow all origins) or '' (disabled)");
    }
    if (config.threads < 1) {
        throw std::runtime_error("--threads must be positive");
    }
    // A CPU session computes on up to this many workers, and ggml ends the process when it is asked for
    // more than its own limit: refused here with a message instead.
    if (config.threads > GGML_MAX_N_THREADS) {
        throw std::runtime_error("--threads must be at most " + std::to_string(GGML_MAX_N_THREADS));
    }
    if (config.busy_timeout_ms < 0) {
        throw std::runtime_error("--busy-timeout-ms must be >= 0 (0 disables the guard)");
    }
    // A port outside the 16-bit range would be truncated by the socket layer into another port.
    if (config.port < 1 || config.port > 65535) {
        // For example, 70000 cut to 16 bits would become 4464. Port 0 is refused too, since
        // binding to it lets the system pick a port of its own.
        throw std::runtime_error("--port must be in 1..65535");
    }
}

// Tries three sources in turn: the link to the running program, the path it was started with, and
// the current folder. `self_link` is expected to be a symbolic link such as /proc/self/exe on
// Linux.
fs::path executable_folder(const ServerCommandLine& command_line, const fs::path& self_link) {
    std::error_code error;
    // With an error code, read_symlink reports a missing or unreadable link instead of throwing,
    // and the next source gets its turn. A relative target is passed over as well, since it would
    // depend on the link's own folder.
    if (const fs::path running = fs::read_symlink(self_link, error); !error && running.is_absolute()) {
        return running.parent_path();
    }
    if (command_line.program_path && !command_line.program_path->empty()) {
        // Makes the start path absolute against the current folder and resolves "." and ".." as
        // text, so "./bin/../server" in /opt becomes /opt/server.
        const fs::path program = fs::absolute(fs::path(*command_line.program_path), error).lexically_normal();
        // A program found through PATH may have been started by its bare name, which says nothing
        // about its folder; the path counts only if a file really exists there.
        if (!error && fs::is_regular_file(program, error)) {
            return program.parent_path();
        }
    }
    // Unlike the calls above, this one throws std::filesystem::filesystem_error when the current
    // folder cannot be determined.
    return fs::current_path();
}

}  // namespace quorvel::server
