// A child process: standard input, output and error on /dev/null, the parent's environment, a given working
// folder. It is killed when this process ends, however it ends. The object owns the process: it is the one
// that may reap it.
// Not thread-safe; the supervisor keeps it under its own lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvane::platform {

class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[1..]) in `working_folder`. Returns the process, or the system's
    // error text in `error`.
    static std::optional<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const std::filesystem::path& working_folder, std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Reaps the process if it has already ended; a running process is left running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // True once the process has ended (it is reaped then); also true when its state cannot be read.
    bool has_ended();
    // Kills the process (SIGKILL) and waits for it without a time limit. Errors are ignored.
    void kill_and_wait();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

}  // namespace halvane::platform
