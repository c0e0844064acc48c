// Clean-up of partial downloads and removal of installed packages: one script run each, on the
// request's thread, refused while an active install writes the package.
#include <algorithm>
#include <stdexcept>

#include "engine/io/json_writer.h"
#include "packages/model_installer.h"
#include "packages/script_runner.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;

struct MaintenanceCommand {
    const char* command;
    const char* log_suffix;
    const char* missing_script;
    const char* job_active;
    const char* failed_default;
    const char* done_default;
    const char* flag_member;
    // Whether the command touches the package's installed files (removal does; clean-up deletes only the
    // package's own staging folder, which no install of another package writes).
    bool touches_installed_files;
};

constexpr MaintenanceCommand kCleanPartial = {
    "clean-partial",
    "-clean-partial.log",
    "model cleanup helper was not found at ",
    "stop the active installation before cleaning partial files for ",
    "partial download cleanup failed",
    "Partial download files cleaned",
    "cleaned",
    false,
};

constexpr MaintenanceCommand kUninstall = {
    "uninstall",
    "-uninstall.log",
    "model removal helper was not found at ",
    "installation is still running for ",
    "model package removal failed",
    "Model package removed",
    "removed",
    true,
};

bool is_active_state(const std::string& state) {
    return state == "queued" || state == "running" || state == "cancelling";
}

// Runs the command for `id`; returns the stripped log text. The marker of a finished job is stored
// in `marker` (empty without a record).
std::string run_maintenance(ModelInstaller::State& state, const MaintenanceCommand& command, const std::string& id,
                            fs::path& marker) {
    check_package_id(id);
    const fs::path script = package_script_path(state, "model_manager_v2.py");
    if (!script_present(script)) {
        throw std::runtime_error(command.missing_script + script.string());
    }
    // The files of the package, as its own full install writes them.
    const std::vector<fs::path> files =
        command.touches_installed_files ? install_writes(state, id, "", {}, {}).files : std::vector<fs::path>{};
    {
        std::lock_guard lock(state.mutex);
        // An install whose variant names this package writes its files and staging folder too, and a
        // single-file install into one of its files (or another package's install that shares one) writes
        // that file; one whose package could not be told may write either. The job of the id itself is named
        // first.
        const InstallRecord* writer = nullptr;
        for (const auto& [job_id, record] : state.jobs) {
            const bool writes_it = job_id == id || !record.written_package || *record.written_package == id ||
                                   std::find_first_of(record.written_files.begin(), record.written_files.end(),
                                                      files.begin(), files.end()) != record.written_files.end();
            if (writes_it && is_active_state(record.state) && (writer == nullptr || job_id == id)) {
                writer = &record;
            }
        }
        if (writer != nullptr) {
            throw InstallJobConflict(
                command.job_active + id + (writer->id == id ? "" : " (the install of " + writer->id + " writes it)"),
                true);
        }
        const auto found = state.jobs.find(id);
        if (found != state.jobs.end()) {
            marker = found->second.cancel_marker_path;
        }
    }
    const fs::path log = state.temp_directory / (id + command.log_suffix);
    const int status = run_script(script, command.command, {id, "--models-root", state.models_root.string()},
                                  {log, {}, false}, state.work.get(), ServerStopAction::wait)
                           .exit_code;
    std::string text = strip_trailing_space(read_log_tail(log));
    if (status != 0) {
        throw std::runtime_error(text.empty() ? std::string(command.failed_default) : text);
    }
    return text.empty() ? std::string(command.done_default) : text;
}

std::string maintenance_answer(const MaintenanceCommand& command, const std::string& id, const std::string& message) {
    JsonWriter out;
    out.begin_object().key("id").string(id).key(command.flag_member).boolean(true).key("message").string(message);
    return out.end_object().take();
}

}  // namespace

std::string ModelInstaller::clean_partial(const std::string& package_id) {
    fs::path marker;
    const std::string message = run_maintenance(*state_, kCleanPartial, package_id, marker);
    if (!marker.empty()) {
        std::error_code ignored;
        fs::remove(marker, ignored);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.erase(package_id);
    }
    return maintenance_answer(kCleanPartial, package_id, message);
}

std::string ModelInstaller::remove_package(const std::string& package_id) {
    fs::path marker_unused;
    const std::string message = run_maintenance(*state_, kUninstall, package_id, marker_unused);
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.erase(package_id);
        invalidate_package_sizes(*state_);
    }
    return maintenance_answer(kUninstall, package_id, message);
}

}  // namespace quorvel::server
