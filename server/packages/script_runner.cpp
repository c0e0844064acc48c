// Script runs with posix_spawn and an argument vector: no shell ever sees a value, so a path with
// spaces or a dollar sign reaches the script as it is. Output files are opened here, close-on-exec,
// and handed to the child as its standard output and error, so concurrent runs on other threads
// never inherit each other's files.
#include "packages/script_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "engine/runtime/request_refusal.h"

extern char** environ;

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxPackageIdBytes = 128;

// Owns one file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_output(const fs::path& path, bool append) {
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return ::open(path.c_str(), mode, 0600);
}

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::string system_reason(int error_number) {
    return std::generic_category().message(error_number);
}

bool is_package_id_byte(unsigned char byte) {
    return (byte < 128 && std::isalnum(byte) != 0) || byte == '_' || byte == '-';
}

// Reads an unsigned decimal number the way std::stoull does: leading white space and an optional
// sign are accepted, the leading digits count, anything after them is ignored. False when there are
// no digits or the value does not fit.
bool read_unsigned(const std::string& text, uint64_t& value) {
    try {
        std::size_t used = 0;
        value = std::stoull(text, &used, 10);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void read_progress_tokens(std::string_view rest, InstallProgress& result) {
    uint64_t downloaded = 0;
    uint64_t total = 0;
    bool seen = false;
    std::size_t position = 0;
    while (position < rest.size()) {
        while (position < rest.size() && std::isspace(static_cast<unsigned char>(rest[position]))) {
            ++position;
        }
        std::size_t end = position;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) {
            ++end;
        }
        const std::string_view token = rest.substr(position, end - position);
        position = end;
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        uint64_t number = 0;
        if (!read_unsigned(std::string(token.substr(equals + 1)), number)) {
            continue;
        }
        const std::string_view key = token.substr(0, equals);
        if (key == "total") {
            total = number;
        } else if (key == "downloaded") {
            downloaded = number;
            seen = true;
        }
    }
    if (seen) {
        result.downloaded_bytes = downloaded;
        result.total_bytes = total;
        result.has_progress = true;
    }
}

}  // namespace

void check_package_id(std::string_view package_id) {
    // A leading "-" would make the id read as an option of the script.
    bool valid = !package_id.empty() && package_id.size() <= kMaxPackageIdBytes && package_id.front() != '-';
    for (const char byte : package_id) {
        valid = valid && is_package_id_byte(static_cast<unsigned char>(byte));
    }
    // Ids come from requests only: a bad one is the client's mistake, never the server's failure.
    if (!valid) {
        throw engine::runtime::RequestRefusal("invalid model-manager package id");
    }
}

void validate_shell_argument(std::string_view value, std::string_view what) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        throw std::runtime_error(std::string(what) + " contains an invalid newline");
    }
    if (value.find_first_of("\"&|<>^") != std::string_view::npos) {
        throw std::runtime_error(std::string(what) + " contains an unsupported command character");
    }
}

std::string python_command() {
    if (const char* configured = std::getenv("MELLORIN_PYTHON")) {
        validate_shell_argument(configured, "MELLORIN_PYTHON");
        return configured;
    }
    return "python3";
}

ScriptOutcome run_script(const fs::path& script_path, std::string_view command,
                         const std::vector<std::string>& arguments, const ScriptOutput& output, PackageWork* work,
                         ServerStopAction on_stop) {
    const std::string interpreter = python_command();
    std::vector<std::string> argv_texts = {interpreter, "-u", script_path.string(), std::string(command)};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    ScriptOutcome outcome;
    const auto not_opened = [&outcome](const fs::path& path) {
        outcome.failure = "could not open " + path.string() + ": " + system_reason(errno);
        return outcome;
    };
    const FileDescriptor out(open_output(output.output_path, false));
    if (out.get() < 0) {
        return not_opened(output.output_path);
    }
    const FileDescriptor err(output.error_path.empty() ? -1 : open_output(output.error_path, output.append_errors));
    if (!output.error_path.empty() && err.get() < 0) {
        return not_opened(output.error_path);
    }
    const FileDescriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        return not_opened("/dev/null");
    }
    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.get() >= 0 ? err.get() : out.get(), STDERR_FILENO);

    pid_t child = 0;
    int spawn_error = 0;
    const auto spawn = [&] {
        // posix_spawnp searches PATH only for a name without a slash, as a shell would.
        spawn_error = posix_spawnp(&child, interpreter.c_str(), actions.get(), nullptr, argv.data(), environ);
        return spawn_error == 0 ? child : 0;
    };
    if (work == nullptr) {
        spawn();
    } else if (!work->start_child(on_stop, spawn)) {
        outcome.failure = "the server is stopping";
        return outcome;
    }
    if (spawn_error != 0) {
        outcome.failure = "could not start " + interpreter + ": " + system_reason(spawn_error);
        return outcome;
    }
    // The child is waited for without being reaped first: its id stays taken until the work list has
    // dropped it, so a stop can never signal a process that took the id over.
    siginfo_t ended{};
    while (::waitid(P_PID, child, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (work != nullptr) {
        work->child_exited(child);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.failure = "could not wait for " + interpreter + ": " + system_reason(errno);
            return outcome;
        }
    }
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.exit_code = 128 + WTERMSIG(status);
    }
    return outcome;
}

std::string read_log_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return {};
    }
    const std::streamoff start =
        size > static_cast<std::streamoff>(kLogTailBytes) ? size - static_cast<std::streamoff>(kLogTailBytes) : 0;
    in.seekg(start);
    std::string text(static_cast<std::size_t>(size - start), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string strip_trailing_space(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

InstallProgress parse_progress_line(const fs::path& log_path) {
    InstallProgress result;
    const std::string text = read_log_tail(log_path);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            if (line.starts_with(kProgressPrefix)) {
                read_progress_tokens(line.substr(kProgressPrefix.size()), result);
            } else {
                result.last_line = std::string(line);
            }
        }
        start = end + 1;
    }
    return result;
}

}  // namespace quorvel::server
