// Running the package-manager script: the checks on every value that goes onto its command line, the
// interpreter, one run with its output captured in files, and the reading of those files afterwards
// (the tail of a log, the progress lines in it). All functions may run on any thread; the only state
// they share is the server's package work that a run is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "packages/package_work.h"

namespace quorvel::server {

// Bytes of a log or output file that are ever read: the last ones of a longer file.
inline constexpr std::size_t kLogTailBytes = 65536;
inline constexpr std::string_view kProgressPrefix = "MELLORIN_PROGRESS ";

// Throws engine::runtime::RequestRefusal "invalid model-manager package id" unless the id is 1 to 128 bytes of
// ASCII letters, digits, "_" and "-", not starting with "-".
void check_package_id(std::string_view package_id);

// An empty value passes. A CR or LF throws "<what> contains an invalid newline"; one of the bytes
// " & | < > ^ throws "<what> contains an unsupported command character".
void validate_shell_argument(std::string_view value, std::string_view what);

// The interpreter: $MELLORIN_PYTHON (checked as above, read anew on every call), else "python3"
// found on the executable search path.
std::string python_command();

// Where a run's output goes. `error_path` empty: standard error joins standard output.
struct ScriptOutput {
    std::filesystem::path output_path;  // created or truncated before the run
    std::filesystem::path error_path;
    bool append_errors = false;  // with a separate error_path: append instead of truncate
};

// How a run ended.
struct ScriptOutcome {
    int exit_code = -1;  // exit status, 128 + the signal number when a signal ended it, or -1 (see below)
    // Why there is no exit status: "could not start <interpreter>: <reason>", "could not open <file>:
    // <reason>", "could not wait for <interpreter>: <reason>" or "the server is stopping"; empty when
    // the script ran.
    std::string failure;
};

// Runs `<interpreter> -u <script> <command> <arguments...>` without a shell and waits for it. Each
// argument reaches the script as one unchanged value. Standard input is /dev/null. The exit code is
// -1, with the reason in `failure`, when the interpreter could not be started or an output file could
// not be opened. With `work`, the child is listed there while it runs, with what a server stop does to
// it, and nothing starts once that stop has begun. Throws what python_command throws.
ScriptOutcome run_script(const std::filesystem::path& script_path, std::string_view command,
                         const std::vector<std::string>& arguments, const ScriptOutput& output,
                         PackageWork* work = nullptr, ServerStopAction on_stop = ServerStopAction::wait);

// The whole file when it holds at most kLogTailBytes, else its last kLogTailBytes (which may start in
// the middle of a line); empty when it cannot be opened.
std::string read_log_tail(const std::filesystem::path& path);

// `text` without the trailing bytes for which isspace is true.
std::string strip_trailing_space(std::string text);

struct InstallProgress {
    std::string last_line;  // last non-empty line that is not a progress line, one trailing CR removed
    uint64_t downloaded_bytes = 0;
    uint64_t total_bytes = 0;
    bool has_progress = false;  // some progress line carried the key downloaded
};

// The progress and the last status line of a job log (read through read_log_tail). Never fails.
InstallProgress parse_progress_line(const std::filesystem::path& log_path);

}  // namespace quorvel::server
