// Install jobs: a request checks its input, records a queued job and hands the script run to a
// detached worker thread; a stop writes the cancel marker that the script watches between blocks.
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/io/json_value.h"
#include "engine/runtime/request_refusal.h"
#include "packages/model_installer.h"
#include "packages/script_runner.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentScript = "model_manager_v2.py";
constexpr std::string_view kDeprecatedScript = "model_manager_deprecated.py";
constexpr std::string_view kCancelMarkerText = "cancel\n";
constexpr std::string_view kStoppedMessage = "Download stopped; its staging files are kept to resume the next install";
constexpr std::string_view kFailedMessage = "Model installation failed";

bool is_active_state(const std::string& state) {
    return state == "queued" || state == "running" || state == "cancelling";
}

// Everything the worker needs, copied when the job is accepted.
struct InstallJob {
    std::shared_ptr<ModelInstaller::State> installer_state;
    std::string id;
    fs::path source_file;
    fs::path output_file;
    fs::path source_directory;
    std::string variant;
    bool overwrite = false;
    bool use_deprecated_script = false;
    fs::path script_path;
    fs::path log_path;
    fs::path cancel_marker_path;
};

// A path as the script resolves it (links followed).
fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// The files that `package`, an entry of `contract`, puts in place, first file first: each one in the
// models folder's <target_directory>, less the strip prefix (the download's, that is the entry's own or
// else its contract's default, when it names one; else the entry's), links followed. None when the
// entry is not one the scripts can read.
std::optional<std::vector<fs::path>> package_files(const engine::io::json::Value& contract,
                                                   const engine::io::json::Value& package,
                                                   const fs::path& models_root) {
    const engine::io::json::Value* target = package.find("target_directory");
    const engine::io::json::Value* files = package.find("files");
    if (target == nullptr || !target->is_string() || files == nullptr || !files->is_array()) {
        return std::nullopt;
    }
    const engine::io::json::Value* download = package.find("download");
    if (download == nullptr) {
        const engine::io::json::Value* defaults = contract.find("package_defaults");
        download = defaults != nullptr ? defaults->find("download") : nullptr;
    }
    const engine::io::json::Value* strip = download != nullptr ? download->find("strip_prefix") : nullptr;
    if (strip == nullptr) {
        strip = package.find("strip_prefix");
    }
    std::string prefix;
    if (strip != nullptr && !strip->is_null()) {
        if (!strip->is_string()) {
            return std::nullopt;
        }
        prefix = strip->string;
    }
    if (!prefix.empty()) {
        prefix.erase(prefix.find_last_not_of('/') + 1);
        prefix += '/';
    }
    // The scripts take a backslash for a folder separator.
    const auto plain = [](std::string text) {
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    };
    std::vector<fs::path> placed;
    for (const engine::io::json::Value& file : files->as_array()) {
        if (!file.is_string()) {
            return std::nullopt;
        }
        std::string name = file.string;
        if (!prefix.empty() && name.starts_with(prefix)) {
            name.erase(0, prefix.size());
        }
        placed.push_back(resolved(models_root / plain(target->string) / plain(name)));
    }
    return placed;
}

// The active job that the new one must not run beside: one of the same id, or one that writes the same
// package or one of the same files; a job whose package is not known writes every package. Null when
// there is none. Call with the state's mutex held.
const InstallRecord* colliding_job(const ModelInstaller::State& state, const InstallRecord& candidate) {
    for (const auto& [id, record] : state.jobs) {
        if (!is_active_state(record.state)) {
            continue;
        }
        const bool same_package = !record.written_package || !candidate.written_package ||
                                  *record.written_package == *candidate.written_package;
        const bool same_file = std::find_first_of(candidate.written_files.begin(), candidate.written_files.end(),
                                                  record.written_files.begin(),
                                                  record.written_files.end()) != candidate.written_files.end();
        if (id == candidate.id || same_package || same_file) {
            return &record;
        }
    }
    return nullptr;
}

// Writes the marker and marks the record as stopping; call with the state's mutex held.
void request_stop(InstallRecord& record) {
    std::ofstream marker(record.cancel_marker_path, std::ios::binary | std::ios::trunc);
    if (!marker) {
        throw std::runtime_error("could not create download cancellation marker");
    }
    marker.write(kCancelMarkerText.data(), static_cast<std::streamsize>(kCancelMarkerText.size()));
    record.cancel_requested = true;
    record.state = "cancelling";
    record.message = "Stopping download; its staging files are kept to resume the next install";
}

std::vector<std::string> install_arguments(const InstallJob& job) {
    std::vector<std::string> arguments = {job.id, "--models-root", job.installer_state->models_root.string()};
    if (!job.use_deprecated_script) {
        arguments.insert(arguments.end(), {"--progress", "--cancel-file", job.cancel_marker_path.string()});
    }
    if (job.overwrite) {
        arguments.emplace_back("--overwrite");
    }
    if (job.use_deprecated_script) {
        const auto add = [&arguments](const char* flag, const std::string& value) {
            if (!value.empty()) {
                arguments.insert(arguments.end(), {flag, value});
            }
        };
        add("--source-dir", job.source_directory.string());
        add("--source-file", job.source_file.string());
        add("--output-file", job.output_file.string());
        add("--variant", job.variant);
    }
    return arguments;
}

bool marker_file_present(const fs::path& marker) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(marker, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("status", marker, error);
    }
    return fs::is_regular_file(status);
}

void run_install(const InstallJob& job) {
    ModelInstaller::State& state = *job.installer_state;
    {
        std::lock_guard lock(state.mutex);
        InstallRecord& record = state.jobs.at(job.id);
        if (!record.cancel_requested) {
            record.state = "running";
            record.message = "Downloading and preparing model files";
        }
        record.started_at_ms = unix_time_ms();
    }
    const ScriptOutcome run = run_script(job.script_path, "install", install_arguments(job), {job.log_path, {}, false},
                                         state.work.get(), ServerStopAction::wait);
    const int status = run.exit_code;
    const InstallProgress progress = parse_progress_line(job.log_path);

    std::lock_guard lock(state.mutex);
    InstallRecord& record = state.jobs.at(job.id);
    record.exit_code = status;
    record.finished_at_ms = unix_time_ms();
    // A script that still ended well installed the package: the stop came after its last look at the
    // marker (or it was given none), and "cancelled" would tell the user the package is not there.
    const bool cancelled = status != 0 && (record.cancel_requested || marker_file_present(job.cancel_marker_path));
    record.state = cancelled ? "cancelled" : status == 0 ? "complete" : "failed";
    record.downloaded_bytes = progress.downloaded_bytes;
    record.total_bytes = progress.total_bytes;
    if (!run.failure.empty()) {
        // The script never ran, so its log tells nothing about this run.
        record.message = cancelled ? std::string(kStoppedMessage) : std::string(kFailedMessage) + ": " + run.failure;
    } else if (!progress.last_line.empty()) {
        record.message = progress.last_line;
    } else if (cancelled) {
        record.message = std::string(kStoppedMessage);
    } else {
        record.message = status == 0 ? "Model installation completed" : std::string(kFailedMessage);
    }
    if (status == 0) {
        invalidate_package_sizes(state);
    }
}

// Ends the job with the worker's own failure: the record never stays active.
void record_worker_failure(ModelInstaller::State& state, const std::string& id, const std::string& reason) {
    std::lock_guard lock(state.mutex);
    const auto found = state.jobs.find(id);
    if (found == state.jobs.end()) {
        return;
    }
    InstallRecord& record = found->second;
    record.state = record.cancel_requested ? "cancelled" : "failed";
    record.message = record.cancel_requested ? std::string(kStoppedMessage) : reason;
    record.exit_code = -1;
    record.finished_at_ms = unix_time_ms();
}

// These come from the request: a character the script's command line cannot carry is the client's mistake.
void refuse_unsafe_request_field(const std::string& value, std::string_view what) {
    try {
        validate_shell_argument(value, what);
    } catch (const std::runtime_error& error) {
        throw engine::runtime::RequestRefusal(error.what());
    }
}

void install_worker(InstallJob job) {
    const std::shared_ptr<PackageWork> work = job.installer_state->work;
    try {
        run_install(job);
    } catch (const std::exception& error) {
        record_worker_failure(*job.installer_state, job.id, error.what());
    }
    // The state goes first, and with it its folder when this worker held it last, so that a stop that
    // waits for the workers finds the folder gone.
    job.installer_state.reset();
    work->worker_ended();
}

}  // namespace

InstallWrites install_writes(const ModelInstaller::State& state, const std::string& id, const std::string& variant,
                             const fs::path& source_file, const fs::path& output_file) {
    InstallWrites writes{id, {}};
    const bool single_file = !source_file.empty();
    if (single_file && !output_file.empty()) {
        writes.files.push_back(resolved(output_file));
    }
    std::vector<fs::path> contracts;
    std::error_code error;
    for (fs::directory_iterator entry(state.package_resources_root / "model_specs", error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().ends_with(".json")) {
            contracts.push_back(entry->path());
        }
    }
    if (error) {
        if (error != std::errc::no_such_file_or_directory) {
            writes.package.reset();
        }
        return writes;
    }
    std::sort(contracts.begin(), contracts.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    const auto is_text = [](const engine::io::json::Value* value, const std::string& text) {
        return value != nullptr && value->is_string() && value->string == text;
    };
    for (const fs::path& contract : contracts) {
        engine::io::json::Value document;
        try {
            document = engine::io::json::parse_json_file(contract);
        } catch (const std::exception&) {
            writes.package.reset();
            return writes;
        }
        const engine::io::json::Value* packages = document.find("packages");
        if (packages == nullptr || !packages->is_array()) {
            continue;
        }
        const auto& family = packages->as_array();
        if (std::none_of(family.begin(), family.end(),
                         [&](const engine::io::json::Value& package) { return is_text(package.find("id"), id); })) {
            continue;
        }
        const auto chosen = std::find_if(family.begin(), family.end(), [&](const engine::io::json::Value& package) {
            return variant.empty() ? is_text(package.find("id"), id) : is_text(package.find("precision"), variant);
        });
        if (chosen == family.end()) {
            return writes;  // no such variant: the script stops before it writes
        }
        const engine::io::json::Value* chosen_id = chosen->find("id");
        std::optional<std::vector<fs::path>> files = package_files(document, *chosen, state.models_root);
        if (chosen_id == nullptr || !chosen_id->is_string() || !files) {
            writes.package.reset();
            return writes;
        }
        writes.package = chosen_id->string;
        if (!single_file) {
            writes.files = std::move(*files);
        } else if (output_file.empty() && !files->empty()) {
            writes.files.push_back(files->front());
        }
        return writes;
    }
    return writes;
}

std::string ModelInstaller::start_install(const std::string& package_id, const std::string& source_file,
                                          const std::string& output_file, const std::string& source_directory,
                                          const std::string& variant, bool overwrite) {
    check_package_id(package_id);
    refuse_unsafe_request_field(source_directory, "source directory");
    refuse_unsafe_request_field(source_file, "source file");
    refuse_unsafe_request_field(output_file, "output file");
    refuse_unsafe_request_field(variant, "variant");

    InstallJob job;
    job.installer_state = state_;
    job.id = package_id;
    job.variant = variant;
    job.overwrite = overwrite;
    job.use_deprecated_script =
        !source_directory.empty() || !source_file.empty() || !output_file.empty() || !variant.empty();
    job.script_path = package_script_path(*state_, job.use_deprecated_script ? kDeprecatedScript : kCurrentScript);
    if (!script_present(job.script_path)) {
        throw std::runtime_error("model preparation helper was not found at " + job.script_path.string() +
                                 "; run the server from an updated mellorin source or portable bundle root");
    }
    job.source_directory = resolve_path(source_directory);
    job.source_file = resolve_path(source_file);
    job.output_file = resolve_path(output_file);
    job.log_path = state_->temp_directory / (package_id + ".log");
    job.cancel_marker_path = state_->temp_directory / (package_id + ".cancel");
    InstallRecord record;
    record.id = package_id;
    record.state = "queued";
    record.message = "Waiting for model preparation worker";
    record.log_path = job.log_path;
    record.cancel_marker_path = job.cancel_marker_path;
    InstallWrites writes = install_writes(*state_, package_id, variant, job.source_file, job.output_file);
    record.written_package = std::move(writes.package);
    record.written_files = std::move(writes.files);
    {
        std::lock_guard lock(state_->mutex);
        if (const InstallRecord* active = colliding_job(*state_, record)) {
            throw InstallJobConflict("installation is already running for " + active->id, true);
        }
        std::error_code ignored;
        fs::remove(job.cancel_marker_path, ignored);
        state_->jobs[package_id] = std::move(record);
    }
    state_->work->worker_started();
    try {
        std::thread(install_worker, std::move(job)).detach();
    } catch (const std::exception& error) {
        // No worker will ever move the record on: end it here so that it does not count as active.
        record_worker_failure(*state_, package_id, error.what());
        state_->work->worker_ended();
        throw;
    }
    return install_status(package_id);
}

std::string ModelInstaller::stop_install(const std::string& package_id) {
    check_package_id(package_id);
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->jobs.find(package_id);
        if (found == state_->jobs.end()) {
            throw InstallJobConflict("no installation job exists for " + package_id, false);
        }
        if (!is_active_state(found->second.state)) {
            throw InstallJobConflict("installation is not running for " + package_id, false);
        }
        request_stop(found->second);
    }
    return install_status(package_id);
}

void ModelInstaller::cancel_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, record] : state_->jobs) {
        if (is_active_state(record.state)) {
            try {
                request_stop(record);
            } catch (const std::exception&) {
                // Without a marker the script goes on until the stop's bound ends it.
            }
        }
    }
}

}  // namespace quorvel::server
