// Atomic writes: a per-write temporary name (process id and a process-wide counter), fsync of the file and
// of its folder, then rename(2), which replaces the target in one step on POSIX file systems.
#include "util/data_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace halvane {
namespace {

std::atomic<unsigned long long> temporary_counter{0};
// Between a target's name and the process id and count of its temporary file.
constexpr std::string_view kTemporaryMarker = ".tmp-";

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Writes all of `content` to a new file; returns the first error.
std::error_code write_and_sync(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    std::error_code error = write_all(fd, content);
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Returns the error of the rename when the file could not be kept aside.
std::error_code keep_unreadable_file(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".unreadable-" + std::to_string(unix_time_ms());
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    if (error) {
        std::cerr << "[halvane] " << path.string()
                  << " could not be read and could not be kept aside: " << system_error_text(error) << std::endl;
    } else {
        std::cerr << "[halvane] " << path.string() << " could not be read; kept as " << aside.string() << std::endl;
    }
    return error;
}

// Beside `path`, named after it with this process's id and a count. A target whose name is close to the
// file system's limit (an export of a long title) keeps only as much of it as leaves room for the rest.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    const std::string suffix = std::string(kTemporaryMarker) + std::to_string(::getpid()) + "-" +
                               std::to_string(temporary_counter.fetch_add(1));
    std::string name = path.filename().string();
    if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
    return path.parent_path() / (name + suffix);
}

// The process id in a temporary name made by temporary_beside ("<name>.tmp-<pid>-<count>"), else 0.
pid_t temporary_owner(const std::string& name) {
    const std::size_t marker = name.rfind(kTemporaryMarker);
    if (marker == std::string::npos) return 0;
    const std::string rest = name.substr(marker + kTemporaryMarker.size());
    const std::size_t dash = rest.find('-');
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string::npos || !digits(std::string_view(rest).substr(0, dash)) ||
        !digits(std::string_view(rest).substr(dash + 1)))
        return 0;
    const long long pid = std::stoll(rest.substr(0, dash));
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool process_runs(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             entry(folder, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && entry != end; entry.increment(error)) {
        const pid_t owner = temporary_owner(entry->path().filename().string());
        std::error_code status_error;
        if (owner == 0 || owner == ::getpid() || process_runs(owner) ||
            entry->symlink_status(status_error).type() != std::filesystem::file_type::regular)
            continue;
        std::error_code remove_error;
        if (std::filesystem::remove(entry->path(), remove_error)) ++removed;
    }
    return removed;
}

std::string write_failure_text(const std::filesystem::path& path, const WriteFailure& failure) {
    switch (failure.step) {
        case WriteStep::create_folder:
            return path.parent_path().string() + ": " + failure.message;
        case WriteStep::write_temporary:
            return path.string() + ".tmp: " + failure.message;
        case WriteStep::replace_target:
            break;
    }
    return path.string() + ": " + failure.message;
}

std::string system_error_text(const std::error_code& error) {
    return error.message();
}

long long unix_time_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : ms;
}

std::variant<std::string, std::error_code> read_file_or_error(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code error(errno, std::generic_category());
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error;
    if (::chmod(folder.c_str(), 0700) != 0) return last_error();
    return {};
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    std::error_code error;
    if (::fchmod(fd, 0600) != 0) error = last_error();  // an older file keeps its mode otherwise
    if (!error) error = write_all(fd, content);
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

std::optional<WriteFailure> write_data_file(const std::filesystem::path& path, std::string_view content,
                                            const ContentCheck& existing_is_usable, mode_t mode) {
    std::error_code error;
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::filesystem::create_directories(folder, error);
    if (error) return WriteFailure{WriteStep::create_folder, system_error_text(error)};

    const std::filesystem::path temporary = temporary_beside(path);
    if (std::error_code write_error = write_and_sync(temporary, content, mode)) {
        std::filesystem::remove(temporary, error);
        return WriteFailure{WriteStep::write_temporary, system_error_text(write_error)};
    }

    // A file that cannot be read (access, I/O) is kept aside like one that cannot be parsed; one that can be
    // neither read nor kept is never overwritten.
    if (existing_is_usable && std::filesystem::is_regular_file(path, error)) {
        std::optional<std::string> existing = read_text_file(path);
        if (!existing || !existing_is_usable(*existing)) {
            if (std::error_code keep_error = keep_unreadable_file(path)) {
                std::filesystem::remove(temporary, error);
                return WriteFailure{WriteStep::replace_target, system_error_text(keep_error)};
            }
        }
    }

    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::error_code rename_error = last_error();
        std::filesystem::remove(temporary, error);
        return WriteFailure{WriteStep::replace_target, system_error_text(rename_error)};
    }
    sync_folder(folder);
    return std::nullopt;
}

}  // namespace halvane
