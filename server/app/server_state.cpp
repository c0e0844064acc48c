// Building and tearing down the server state: folders resolved once at start, the web studio's
// upload folder, demo voices, and the configured models in file order.
#include "app/server_state.h"

#include <stdlib.h>

#include <iostream>
#include <stdexcept>

#include "app/demo_voices.h"
#include "app/http_limits.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// A fresh folder only this user can enter (mkdtemp, mode 0700): a predictable name in the shared
// temporary folder could be prepared by someone else first.
fs::path make_private_temp_folder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("failed to create temporary folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

bool is_regular_file_no_link(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error("status", path, error);
    }
    return fs::is_regular_file(status);
}

bool is_directory_no_link(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error("status", path, error);
    }
    return fs::is_directory(status);
}

}  // namespace

std::optional<fs::path> find_package_resources_root(const fs::path& start) {
    std::error_code error;
    fs::path current = fs::absolute(start, error);
    if (error) {
        return std::nullopt;
    }
    current = current.lexically_normal();
    while (true) {
        if (is_regular_file_no_link(current / "tools" / "model_manager_v2.py") &&
            is_directory_no_link(current / "model_specs")) {
            return current;
        }
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) {
            return std::nullopt;
        }
        current = std::move(parent);
    }
}

ServerState::ServerState(ServerConfig config, const fs::path& working_folder, const fs::path& executable_folder,
                         RegistryFactory make_registry)
    : config_(std::move(config)),
      base_dir_(fs::absolute(working_folder).lexically_normal()),
      make_registry_(std::move(make_registry)) {
    std::cerr << "mellorin_server backend: " << backend_name(config_.backend) << "\n";
    if (config_.ui || config_.ui_management) {
        upload_dir_ = make_private_temp_folder("mellorin-ui-");
    }
    try {
        if (config_.ui_management) {
            const fs::path anchor =
                executable_folder.empty() ? base_dir_ : fs::absolute(executable_folder).lexically_normal();
            executable_folder_ = anchor;
            package_resources_root_ = find_package_resources_root(anchor).value_or(anchor);
            default_models_root_ = (anchor / "models").lexically_normal();
            models_root_ = default_models_root_;
            base_dir_ = anchor;
            fs::create_directories(models_root_);
            std::cerr << "native WebUI model root: " << models_root_ << "\n";
            std::cerr << "native WebUI package resources: " << package_resources_root_ << "\n";
            package_work_ = std::make_shared<PackageWork>();
            package_manager_ = make_model_installer(package_resources_root_, models_root_, package_work_);
            if (!config_.voice_dir) {
                config_.voice_dir = write_demo_voices(upload_dir_);
            }
        }
        register_configured_models();
    } catch (...) {
        // The destructor does not run for a failed construction; a private folder must not be left.
        std::error_code ignored;
        if (!upload_dir_.empty()) {
            fs::remove_all(upload_dir_, ignored);
        }
        throw;
    }
}

ServerState::~ServerState() {
    // The listener's stop has done this already; a state destroyed without one stops its package work
    // the same way, so that no download goes on writing into the models folder after the server.
    begin_stop();
    finish_stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopBoundMs));
}

void ServerState::begin_stop() {
    if (!package_work_) {
        return;
    }
    {
        std::lock_guard lock(installer_mutex_);
        if (package_manager_) {
            package_manager_->cancel_all();
        }
    }
    package_work_->begin_stop();
}

void ServerState::finish_stop(std::chrono::steady_clock::time_point deadline) {
    if (package_work_) {
        package_work_->finish_stop(deadline);
        std::lock_guard lock(installer_mutex_);
        package_manager_.reset();
    }
    // The uploads and demo voices go with the server, also when it ends with requests still running on
    // them: the process ends right after a stop that gave up on its connections, and no destructor runs.
    if (!upload_dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(upload_dir_, ignored);
    }
}

void ServerState::register_configured_models() {
    for (const ServerModelConfig& entry : config_.models) {
        std::unique_ptr<LoadedModel> record = make_loaded_model(entry);
        if (!model_index_.emplace(record->config.id, models_.size()).second) {
            throw std::runtime_error("duplicate server model id: " + record->config.id);
        }
        if (!entry.lazy) {
            ensure_model_loaded(*record);
        }
        models_.push_back(std::move(record));
    }
}

}  // namespace quorvel::server
