// Supervision of the one `mellorin_server` child process: where it listens (`engine_port`), whether it
// answers (`engine_healthy`), where its executable is (`engine_binary_path`), starting it and waiting for
// its health (`ensure_engine_running`) and stopping it (`stop_engine`).
//
// Everything here blocks; callers run it on the provisioning thread, on the blocking pool or at exit.
// `ensure_engine_running` and `stop_engine` may overlap from several threads: one process-wide lock
// serialises the decision to start and the stop, so overlapping calls start at most one child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// `HALVANE_PORT` as an unsigned 16-bit decimal (one leading "+" allowed), else 8080. Read on every call.
std::uint16_t engine_port();

// Parses a port text by the rules of `engine_port`; nothing when it is not a valid port.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// True when `body` has the form of our server's health answer: an object with "status" "ok", a string
// "backend", a number "models" and the booleans "ui" and "ui_management".
bool is_health_answer(std::string_view body);

// One GET /health on 127.0.0.1:`engine_port` (1 s to connect, 3 s in all); true only for our server's answer.
bool engine_healthy();

// `HALVANE_BIN`, else "mellorin_server" beside this executable, else in the resource folder, else the
// server binary of this build tree (returned unchecked).
std::filesystem::path engine_binary_path();

// `HALVANE_CONFIG`, else server.json in the application-data folder.
std::filesystem::path engine_config_path();

// The child's working folder: `HALVANE_HOME`, else the resource folder or this executable's folder when it
// holds "assets", else the source tree of this build.
std::filesystem::path engine_working_dir();

// Makes sure a healthy server answers, starting the child when needed and waiting up to 30 s for it. The
// child is recorded in server.pid of the data folder; a healthy server that the record names (left by an
// earlier run) is used and stopped by `stop_engine`, any other healthy server is used and left alone.
// Returns nothing on success, else the error text.
std::optional<std::string> ensure_engine_running();

// Kills and reaps the child when there is one, or kills the adopted server; errors are ignored.
void stop_engine();

// The process id of the supervised child, when one is held (for diagnostics and tests).
std::optional<int> engine_child_pid();

}  // namespace halvane
