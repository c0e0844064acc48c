// The package manager: the server's handle on all model-package work, which the package-manager
// script does (install, stop, clean-up, removal, sizes and the installed inventory). It keeps what the
// server knows about that work in one shared state: where the script and the models folder are, a
// private temporary folder for logs and markers, the install jobs by package id and the package-size
// cache. Every background worker holds its own reference to the state, so a worker that outlives the
// installer (a replaced models folder) still finds its record and folder.
//
// Locks: callers hold the server's installer lock around every call; `State::mutex` is taken inside
// it, by workers alone otherwise, and never while a script runs. Answers are compact JSON texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/package_work.h"

namespace quorvel::server {

struct InstallRecord {
    std::string id;
    std::string state;  // "queued", "running", "cancelling", "complete", "failed" or "cancelled"
    std::string message;
    std::filesystem::path log_path;            // temp_directory / (id + ".log")
    std::filesystem::path cancel_marker_path;  // temp_directory / (id + ".cancel")
    bool cancel_requested = false;
    int32_t exit_code = -1;
    int64_t started_at_ms = 0;      // ms since 1970-01-01 UTC; 0 before the worker picked the job up
    int64_t finished_at_ms = 0;     // 0 before the job ended
    uint64_t downloaded_bytes = 0;  // stored when the job ends
    uint64_t total_bytes = 0;
    // What the job writes, so that no other job writing it starts meanwhile (install_writes).
    std::optional<std::string> written_package{};
    std::vector<std::filesystem::path> written_files{};
};

// A call that the package's install job does not allow as it stands: an install or a clean-up while one
// runs (`active`), a stop when none does. The request can succeed later, so it is no server failure.
class InstallJobConflict : public std::runtime_error {
public:
    InstallJobConflict(const std::string& message, bool active) : std::runtime_error(message), active_(active) {}
    bool active() const { return active_; }

private:
    bool active_;
};

class ModelInstaller {
public:
    struct State {
        std::filesystem::path package_resources_root;
        std::filesystem::path models_root;
        std::filesystem::path temp_directory;
        std::mutex mutex;
        std::map<std::string, InstallRecord> jobs;
        std::string package_sizes_state = "idle";
        std::string package_sizes_message = "Package sizes have not been checked";
        std::filesystem::path package_sizes_path;
        std::filesystem::path package_sizes_log_path;
        std::filesystem::path installed_packages_path;
        uint64_t package_sizes_generation = 0;
        // The server's package work, shared by all of its installers: every worker of this state counts
        // itself there and every script run is listed there, so that a server stop can end them.
        std::shared_ptr<PackageWork> work;

        State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        // Removes temp_directory with everything in it; errors are ignored.
        ~State();
    };

    // Makes both paths absolute, creates the private temporary folder and the models folder. `work` is
    // the server's package work (never null).
    // Throws std::filesystem::filesystem_error, or std::runtime_error
    // "failed to create model installer temporary directory: <reason>" /
    // "failed to allocate a unique model installer temporary directory".
    ModelInstaller(const std::filesystem::path& package_resources_root, const std::filesystem::path& models_root,
                   std::shared_ptr<PackageWork> work);
    ModelInstaller(const ModelInstaller&) = delete;
    ModelInstaller& operator=(const ModelInstaller&) = delete;

    const std::filesystem::path& temp_directory() const { return state_->temp_directory; }

    // True while some job is "queued", "running" or "cancelling".
    bool any_install_active() const;
    // The empty id: {"data":[every record]}; a known id: its record; else the default "idle" record.
    std::string install_status(std::string_view package_id) const;
    // Empty stays empty; a relative value is joined onto the package-resources root; made absolute.
    std::filesystem::path resolve_path(std::string_view value) const;

    // Install jobs (install_jobs.cpp). Both return install_status(id). InstallJobConflict: "installation
    // is already running for <id>" (an active job of the id, or one that writes the same package or one
    // of the same files; its id), "no installation job exists for <id>", "installation is not running for
    // <id>".
    std::string start_install(const std::string& package_id, const std::string& source_file,
                              const std::string& output_file, const std::string& source_directory,
                              const std::string& variant, bool overwrite);
    std::string stop_install(const std::string& package_id);
    // For a server stop: writes the cancel marker of every active job, so that its script stops at its
    // next block, keeping its staging files for a resume. The waiting is the package work's (package_work.h).
    void cancel_all();

    // Synchronous script runs (package_maintenance.cpp); each returns its answer object. An active job that
    // writes the package (of its id, or whose package is the package or is not known; for a removal also one
    // that writes one of the package's files) throws InstallJobConflict: "stop the active installation before cleaning
    // partial files for <id>" or "installation is still running for <id>", followed by " (the install of <job id>
    // writes it)" when the job is another id's.
    std::string clean_partial(const std::string& package_id);
    std::string remove_package(const std::string& package_id);

    // The package-size cache (package_sizes.cpp); starts a check when the cache is idle.
    std::string package_sizes();

private:
    std::shared_ptr<State> state_;
};

// One record as JSON; call with the state's mutex held (it reads the log of an active job).
std::string install_record_json(const InstallRecord& record);
// Milliseconds since 1970-01-01 UTC.
int64_t unix_time_ms();
// The script path under the package-resources root's tools folder.
std::filesystem::path package_script_path(const ModelInstaller::State& state, std::string_view script_name);
// True when `script` is a regular file (links followed); false when it does not exist or its name is
// invalid; other status errors throw std::filesystem::filesystem_error "status".
bool script_present(const std::filesystem::path& script);
// What an install of `id` writes (install_jobs.cpp), read from the model contracts in the package-resources
// root's model_specs folder as the scripts read them: the first package of an id in file-name order wins,
// and a variant picks its contract's first package whose precision is the variant. `package` is that
// package, none when the folder or a contract cannot be read (which counts as every package). `files` are
// where the script puts them, links followed: for a single-file install (a `source_file`) its
// `output_file`, else the package's first file; for a full install every file of the package, in its
// target folder less its strip prefix. An id or variant that the contracts do not name gives the id and
// no package files: the script then stops before it writes anything. Paths are resolved, empty when the
// request names none.
struct InstallWrites {
    std::optional<std::string> package;
    std::vector<std::filesystem::path> files;
};
InstallWrites install_writes(const ModelInstaller::State& state, const std::string& id, const std::string& variant,
                             const std::filesystem::path& source_file, const std::filesystem::path& output_file);
// Drops the cached package sizes; call with the state's mutex held.
void invalidate_package_sizes(ModelInstaller::State& state);

std::unique_ptr<ModelInstaller> make_model_installer(std::filesystem::path package_resources_root,
                                                     std::filesystem::path models_root,
                                                     std::shared_ptr<PackageWork> work);

}  // namespace quorvel::server
