// The child is tied to the program's life: it gets SIGKILL when the thread that forked it ends (Linux's
// parent-death signal), and every fork is made by one thread that lives as long as the process, so a crash
// of halvane, or its end by any signal, takes the server child with it. Between fork and exec the child
// makes only async-signal-safe calls; an exec failure comes back through a close-on-exec pipe.
#include "platform/posix/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace halvane::platform {
namespace {

struct SpawnOutcome {
    pid_t pid = -1;
    int error = 0;  // errno of the failed step
};

[[noreturn]] void fail_in_child(int report_fd) {
    int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

SpawnOutcome fork_and_exec(const char* program, char* const* argv, const char* working_folder) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {-1, error};
    }
    if (pid == 0) {
        ::close(report[0]);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report[1]);
        if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_in = ::open("/dev/null", O_RDONLY);
        int null_out = ::open("/dev/null", O_WRONLY);
        if (null_in < 0 || null_out < 0) fail_in_child(report[1]);
        if (::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) fail_in_child(report[1]);
        if (working_folder[0] != '\0' && ::chdir(working_folder) != 0) fail_in_child(report[1]);
        ::execve(program, argv, environ);
        fail_in_child(report[1]);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, error};
    }
    return {pid, 0};
}

// The thread that makes every fork; it is never stopped.
class Spawner {
public:
    SpawnOutcome run(std::function<SpawnOutcome()> fork) {
        std::packaged_task<SpawnOutcome()> job(std::move(fork));
        auto outcome = job.get_future();
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return outcome.get();
    }

    // Never destroyed: its thread serves until the process ends. A process forked from this one has no
    // copy of that thread, so it gets a spawner of its own.
    static Spawner& instance() {
        static std::mutex lock;
        static Spawner* spawner = nullptr;
        static pid_t owner = 0;
        std::lock_guard guard(lock);
        if (spawner == nullptr || owner != ::getpid()) {
            spawner = new Spawner;
            owner = ::getpid();
        }
        return *spawner;
    }

private:
    Spawner() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "hv-spawner");
            while (true) {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return !jobs_.empty(); });
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                guard.unlock();
                job();
            }
        }).detach();
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<SpawnOutcome()>> jobs_;
};

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& working_folder, std::string& error) {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string program_text = program.string();
    std::string folder_text = working_folder.string();

    SpawnOutcome outcome = Spawner::instance().run(
        [&] { return fork_and_exec(program_text.c_str(), argv.data(), folder_text.c_str()); });
    if (outcome.pid < 0) {
        error = std::error_code(outcome.error, std::generic_category()).message();
        return std::nullopt;
    }
    return ChildProcess(outcome.pid);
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
