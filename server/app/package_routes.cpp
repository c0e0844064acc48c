// The web studio's package routes: thin request layers over the package manager, each call made
// under the installer lock so that a change of the models folder never interleaves with one.
// Caller-given local paths of an install must lie in the models folder or the upload folder.
#include "app/http_response.h"
#include "app/request_faults.h"
#include "app/server_state.h"
#include "app/ui_request_checks.h"
#include "engine/io/json_value.h"

namespace quorvel::server {
namespace {

using engine::io::json::Value;

// Serves the switch refusal and the missing-manager answer of the install, stop, status and size
// routes, so a client gets the same text in both cases.
constexpr std::string_view kInstallDisabled = "UI model installation is disabled";

}  // namespace

// Checks run from cheap to costly: the management switch, the content type, the JSON, and only
// then the lock. A malformed body is thus turned away without waiting for a package operation in
// progress.
HttpResponse ServerState::handle_install_package(const HttpRequest& request) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, kInstallDisabled)) return *refusal;
    if (auto refusal = json_content_type_refusal(request)) return *refusal;
    const Value body = parse_request_json(request.body);
    const std::string id = read_request_input([&] { return body.at("id").as_string(); });
    const std::string source_directory = json_string_or(body, "source_directory", "");
    const std::string source_file = json_string_or(body, "source_file", "");
    const std::string output_file = json_string_or(body, "output_file", "");
    const std::string variant = json_string_or(body, "variant", "");
    // Only a JSON true turns overwriting on. A missing member, the string "true" or the number 1
    // all give false, without an error.
    const Value* overwrite_member = body.find("overwrite");
    const bool overwrite = overwrite_member != nullptr && overwrite_member->is_bool() && overwrite_member->as_bool();

    // Held until the answer is built, so the manager that is tested for null and resolves the
    // paths is also the one that starts the install.
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, kInstallDisabled, "forbidden");
    }
    // Built under the lock, because a change of the models folder must not fall between this list
    // and the install that relies on it.
    const std::vector<std::filesystem::path> permitted = {models_root_, upload_dir_};
    // The pairs point at the strings above rather than copy them, and carry the member name for
    // the message. The first path that fails in this order is the one reported.
    for (const auto& [value, what] : {std::pair{&source_directory, "source_directory"},
                                      std::pair{&source_file, "source_file"}, std::pair{&output_file, "output_file"}}) {
        // An empty value counts as not given and skips the test. Other values are resolved by the
        // manager first, so that the comparison with the two folders is made on the path as the
        // manager reads it.
        if (!value->empty() && !path_within_any(package_manager_->resolve_path(*value), permitted)) {
            return make_error_response(400,
                                       std::string(what) + " must lie inside the models folder or the upload folder",
                                       "invalid_request_error");
        }
    }
    return make_json_response(
        package_manager_->start_install(id, source_file, output_file, source_directory, variant, overwrite));
}

// The lambda runs inside call_with_package_id, with the installer lock already held and the
// manager known to exist.
HttpResponse ServerState::handle_stop_install(const HttpRequest& request) {
    return call_with_package_id(request, kInstallDisabled, [](ModelInstaller& manager, const std::string& id) {
        return manager.stop_install(id);
    });
}

HttpResponse ServerState::handle_clean_partial(const HttpRequest& request) {
    return call_with_package_id(
        request, "UI model cleanup is disabled",
        [](ModelInstaller& manager, const std::string& id) { return manager.clean_partial(id); });
}

HttpResponse ServerState::handle_delete_package(const HttpRequest& request) {
    return call_with_package_id(
        request, "UI model removal is disabled",
        [](ModelInstaller& manager, const std::string& id) { return manager.remove_package(id); });
}

// Shared course of the stop, clean and delete routes: the same checks in the same order as an
// install, then one manager call that needs only the id. The disabled message is a parameter
// because each kind of action words its refusal differently.
HttpResponse ServerState::call_with_package_id(
    const HttpRequest& request, std::string_view disabled_message,
    const std::function<std::string(ModelInstaller&, const std::string&)>& operation) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, disabled_message)) return *refusal;
    if (auto refusal = json_content_type_refusal(request)) return *refusal;
    const Value body = parse_request_json(request.body);
    const std::string id = read_request_input([&] { return body.at("id").as_string(); });
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, disabled_message, "forbidden");
    }
    // The operation gets a plain reference, which holds good because the lock outlives the call.
    // Its returned string becomes the JSON body unchanged by this method.
    return make_json_response(operation(*package_manager_, id));
}

// The id comes from the query string, so there is no content type or body to check. Reading the
// status still takes the lock, since the manager may be replaced with the models folder.
HttpResponse ServerState::handle_install_status(const HttpRequest& request) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, kInstallDisabled)) return *refusal;
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, kInstallDisabled, "forbidden");
    }
    return make_json_response(package_manager_->install_status(query_parameter(request.query, "id")));
}

HttpResponse ServerState::handle_package_sizes() {
    if (auto refusal = ui_switch_refusal(config_.ui_management, kInstallDisabled)) return *refusal;
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, kInstallDisabled, "forbidden");
    }
    return make_json_response(package_manager_->package_sizes());
}

}  // namespace quorvel::server
