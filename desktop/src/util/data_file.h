// Whole-file reads and atomic whole-file writes of the desktop's data files (settings.json, server.json and
// the files of later modules). A write goes to a temporary file of its own in the same folder, is flushed
// to disk and then renamed over the target, so a reader sees the old or the new content and never a mix,
// and two writers never share a temporary file. An existing file that its owner cannot parse is not lost:
// it is renamed aside before the new content replaces it, with one "[halvane] " line on the error stream.
//
// Thread safety: every function is re-entrant; callers serialise load-change-save sequences themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <sys/types.h>

namespace halvane {

// Reads the whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Reads the whole file, or gives the system's error of its open or read.
std::variant<std::string, std::error_code> read_file_or_error(const std::filesystem::path& path);

enum class WriteStep { create_folder, write_temporary, replace_target };

struct WriteFailure {
    WriteStep step;
    std::string message;  // the system's description, e.g. "Permission denied"
};

// Decides whether existing content is still a valid document of the file's kind.
using ContentCheck = std::function<bool(std::string_view content)>;

// Writes `content` to `path` atomically, creating the folder with its missing parents. When `existing_is_usable`
// is given and an existing regular file at `path` fails it or cannot be read, that file is first renamed to
// path + ".unreadable-" + milliseconds since 1970 (a file that cannot be renamed is not replaced: the write
// fails at `replace_target`). On failure the target is unchanged and no temporary file remains. The file gets
// `mode` less the process's umask (private to the user by default).
std::optional<WriteFailure> write_data_file(const std::filesystem::path& path, std::string_view content,
                                            const ContentCheck& existing_is_usable = {}, mode_t mode = 0600);

// Removes from `folder` and its sub-folders (links not followed) the temporary files of write_data_file
// whose process no longer runs: one killed between its write and its rename (kill -9, a crash, a power cut)
// leaves its temporary file, which nothing else would ever remove (the library's audio ones are as large as
// the recording). Answers how many were removed; what cannot be listed or removed is left as it is.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

// Creates `folder` with its missing parents and makes it private to the user (0700).
std::error_code create_private_folder(const std::filesystem::path& folder);

// Writes `content` to `path` (created or truncated) as a file private to the user (0600); not atomic, for
// recordings and temporary audio.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view content);

// The failure as "{path}: {e}", the path being that of the step that failed: the folder, the temporary file
// (named as path + ".tmp") or the target.
std::string write_failure_text(const std::filesystem::path& path, const WriteFailure& failure);

// The system's text for an error code, without any prefix ("No such file or directory").
std::string system_error_text(const std::error_code& error);

// Milliseconds since 1970-01-01 00:00 UTC from the system clock; 0 for a clock before 1970.
long long unix_time_ms();

}  // namespace halvane
