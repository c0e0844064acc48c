// posix_spawn keeps the child's start cheap (no copy of the parent's address space) and lets the file
// actions point the three standard streams at /dev/null before the program runs.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace halvane::platform {
namespace {

// posix_spawn_file_actions_addchdir_np is glibc's; it makes the working folder part of the spawn.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& working_folder, std::string& error) {
    SpawnActions spawn_actions;
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&spawn_actions.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&spawn_actions.actions, working_folder.c_str());

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &spawn_actions.actions, nullptr, argv.data(), environ);
    if (rc != 0) {
        error = std::error_code(rc, std::generic_category()).message();
        return std::nullopt;
    }
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) has_ended();
}

bool ChildProcess::has_ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return false;
    pid_ = -1;  // reaped, or unknown to us: either way nothing is left to wait for
    return true;
}

void ChildProcess::kill_and_wait() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace halvane::platform
