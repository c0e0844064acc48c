// The installer's state, its private temporary folder, the install-status JSON and path resolution.
#include "packages/model_installer.h"

#include <chrono>
#include <random>
#include <stdexcept>

#include "engine/io/json_writer.h"
#include "packages/script_runner.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;

// Only a name that is already taken uses up an attempt; any other failure to create the folder
// throws at once.
constexpr int kTempFolderAttempts = 32;

// "cancelling" counts as active because the worker is still on the job until run_install writes an
// ending state. The install jobs keep their own copy of this test for collisions and stops, so a
// new state name has to go into both.
bool is_active_state(const std::string& state) {
    return state == "queued" || state == "running" || state == "cancelling";
}

// A fresh folder under the system temporary folder; create_directory fails on an existing name, so a
// folder someone prepared in advance is never taken over. Owner-only rights: logs name local paths.
fs::path make_installer_temp_folder() {
    const fs::path temp = fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
        const int64_t now_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        const uint32_t draw = random();
        const fs::path candidate =
            temp / ("mellorin-model-installer-" + std::to_string(now_ns) + "-" + std::to_string(draw));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            fs::permissions(candidate, fs::perms::owner_all, error);
            return candidate;
        }
        if (!error) {
            continue;  // the name exists already
        }
        throw std::runtime_error("failed to create model installer temporary directory: " + error.message());
    }
    throw std::runtime_error("failed to allocate a unique model installer temporary directory");
}

}  // namespace

// Runs when the last owner lets go. Each InstallJob shares the state with the installer, so the
// logs and cancel markers outlive the installer while a worker still needs them.
ModelInstaller::State::~State() {
    // The path is still empty when the constructor fails before it has made the folder. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (!temp_directory.empty()) {
        std::error_code ignored;
        fs::remove_all(temp_directory, ignored);
    }
}

ModelInstaller::ModelInstaller(const fs::path& package_resources_root, const fs::path& models_root,
                               std::shared_ptr<PackageWork> work)
    : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    // Made absolute once, so a later change of the working directory does not move the roots.
    state_->package_resources_root = fs::absolute(package_resources_root);
    state_->models_root = fs::absolute(models_root);
    state_->temp_directory = make_installer_temp_folder();
    // If this throws, the already built state_ is destroyed and takes the new temporary folder
    // with it.
    fs::create_directories(state_->models_root);
    state_->package_sizes_path = state_->temp_directory / "package-sizes.json";
    state_->package_sizes_log_path = state_->temp_directory / "package-sizes.log";
    state_->installed_packages_path = state_->temp_directory / "installed-packages.json";
}

// The answer holds only for the moment of the lock; a job may start or end right after it.
bool ModelInstaller::any_install_active() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, record] : state_->jobs) {
        if (is_active_state(record.state)) {
            return true;
        }
    }
    return false;
}

// Takes the mutex itself, so start_install and stop_install close their own lock scope before they
// call it. An empty id lists every job under "data".
std::string ModelInstaller::install_status(std::string_view package_id) const {
    std::lock_guard lock(state_->mutex);
    if (package_id.empty()) {
        JsonWriter out;
        out.begin_object().key("data").begin_array();
        for (const auto& [id, record] : state_->jobs) {
            out.raw(install_record_json(record));
        }
        return out.end_array().end_object().take();
    }
    const auto found = state_->jobs.find(std::string(package_id));
    if (found != state_->jobs.end()) {
        return install_record_json(found->second);
    }
    // An id without a job is answered with a passing "idle" record that is not stored in jobs, so
    // asking never creates a job.
    InstallRecord idle;
    idle.id = std::string(package_id);
    idle.state = "idle";
    idle.message = "Not started";
    return install_record_json(idle);
}

fs::path ModelInstaller::resolve_path(std::string_view value) const {
    // Empty stays empty: joined to the root it would name the root itself, and install_arguments
    // would then pass a flag that the request never set.
    if (value.empty()) {
        return {};
    }
    fs::path path{std::string(value)};
    if (path.is_relative()) {
        path = state_->package_resources_root / path;
    }
    return fs::absolute(path);
}

std::string install_record_json(const InstallRecord& record) {
    std::string message = record.message;
    uint64_t downloaded = record.downloaded_bytes;
    uint64_t total = record.total_bytes;
    // The record gets its byte counts only when run_install finishes, so a live job's progress is
    // read from its log. A queued job is left out, since the log path is the same for each run of
    // an id and may still hold an earlier run's lines.
    if (record.state == "running" || record.state == "cancelling") {
        InstallProgress progress = parse_progress_line(record.log_path);
        if (!progress.last_line.empty()) {
            message = std::move(progress.last_line);
        }
        // A log without counts leaves the record's own numbers in place.
        if (progress.has_progress) {
            downloaded = progress.downloaded_bytes;
            total = progress.total_bytes;
        }
    }
    // -1 stays when the total is unknown, so a client can tell that from 0 percent.
    int64_t percent = -1;
    if (record.state == "complete") {
        percent = 100;
    } else if (record.state == "queued") {
        percent = 0;
    } else if (total != 0) {
        // Multiplying first could overflow for totals above 2^57 bytes; dividing first keeps the
        // truncating percentage for every realistic size.
        const uint64_t scaled = downloaded > UINT64_MAX / 100 ? downloaded / total * 100 : downloaded * 100 / total;
        // 2 of 3 bytes gives 200 / 3 = 66; 450 of 400 gives 112, which is cut to 100.
        percent = static_cast<int64_t>(scaled > 100 ? 100 : scaled);
    }
    JsonWriter out;
    out.begin_object().key("id").string(record.id).key("state").string(record.state).key("message").string(message);
    out.key("exit_code").integer(record.exit_code).key("downloaded_bytes").integer(downloaded);
    out.key("total_bytes").integer(total).key("progress_percent").integer(percent);
    out.key("started_at_ms").integer(record.started_at_ms).key("finished_at_ms").integer(record.finished_at_ms);
    return out.end_object().take();
}

// Wall-clock time, so a clock adjustment during a job shifts the gap between its start and finish.
int64_t unix_time_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path package_script_path(const ModelInstaller::State& state, std::string_view script_name) {
    return state.package_resources_root / "tools" / std::string(script_name);
}

bool script_present(const fs::path& script) {
    std::error_code error;
    const fs::file_status status = fs::status(script, error);
    // These errors mean that no such file can be there, so the answer is false. Others, such as
    // denied access, leave the question open and throw.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
        error != std::errc::filename_too_long && error != std::errc::invalid_argument) {
        throw fs::filesystem_error("status", script, error);
    }
    return fs::is_regular_file(status);
}

// Takes no lock; run_install calls it with the state's mutex held, after a script that ended with
// 0. The raised generation no longer matches a value noted before the call.
void invalidate_package_sizes(ModelInstaller::State& state) {
    ++state.package_sizes_generation;
    state.package_sizes_state = "idle";
    state.package_sizes_message = "Package inventory will be refreshed";
}

std::unique_ptr<ModelInstaller> make_model_installer(fs::path package_resources_root, fs::path models_root,
                                                     std::shared_ptr<PackageWork> work) {
    return std::make_unique<ModelInstaller>(package_resources_root, models_root, std::move(work));
}

}  // namespace quorvel::server
