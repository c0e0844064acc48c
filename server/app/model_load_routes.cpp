// POST /v1/models/load, /v1/models/unload, /v1/tasks/unload_models and /v1/tasks/unload_all_models.
// Records are only ever added; unloading keeps a record's configuration so the next request that
// names the model loads it again.
#include <array>
#include <shared_mutex>
#include <string_view>

#include "app/http_response.h"
#include "app/option_map.h"
#include "app/request_faults.h"
#include "app/server_state.h"
#include "engine/io/json_value.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;
using engine::io::json::Value;

// The members of a load request that name files.
constexpr std::array<std::string_view, 4> kLoadPathMembers = {"path", "model_spec_override", "config", "weight"};

HttpResponse management_disabled() {
    return make_error_response(403, "dynamic model management is disabled", "forbidden");
}

std::optional<std::string> optional_text(const Value& body, std::string_view key) {
    const Value* value = body.find(key);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value->as_string());
}

// Whether a reload must replace the loaded model. The config and weight selectors count: a load that
// names other assets must never answer success while the old weights stay in use.
bool same_model_configuration(const ServerModelConfig& a, const ServerModelConfig& b) {
    return a.path == b.path && a.family == b.family && a.task == b.task && a.mode == b.mode &&
           a.load_options == b.load_options && a.session_options == b.session_options &&
           a.model_spec_override == b.model_spec_override && a.config == b.config && a.weight == b.weight;
}

void write_id_list(JsonWriter& out, const std::vector<std::string>& ids) {
    out.begin_array();
    for (const std::string& id : ids) {
        out.string(id);
    }
    out.end_array();
}

std::string load_answer(const std::string& id, bool reconfigured) {
    JsonWriter out;
    out.begin_object().key("id").string(id).key("loaded").boolean(true).key("reconfigured").boolean(reconfigured);
    return out.end_object().take();
}

}  // namespace

ServerState::LoadSlot::LoadSlot(ServerState& state, std::string id) : state_(state), id_(std::move(id)) {
    std::unique_lock lock(state_.models_mutex_);
    state_.load_slot_freed_.wait(lock, [this] { return !state_.loading_ids_.contains(id_); });
    state_.loading_ids_.insert(id_);
}

ServerState::LoadSlot::~LoadSlot() {
    {
        std::lock_guard lock(state_.models_mutex_);
        state_.loading_ids_.erase(id_);
    }
    state_.load_slot_freed_.notify_all();
}

ServerModelConfig ServerState::requested_model(const Value& body) const {
    ServerModelConfig entry;
    entry.id = body.at("id").as_string();
    entry.path = resolve_model_path(fs::path(body.at("path").as_string()));
    entry.family = body.at("family").as_string();
    if (const Value* task = body.find("task"); task != nullptr && task->is_string()) entry.task = task->string;
    if (const Value* mode = body.find("mode"); mode != nullptr && mode->is_string()) entry.mode = mode->string;
    if (const auto override_text = optional_text(body, "model_spec_override")) {
        const fs::path override_path(*override_text);
        entry.model_spec_override = override_path.is_absolute() ? override_path : base_dir_ / override_path;
    }
    entry.config = optional_text(body, "config");
    entry.weight = optional_text(body, "weight");
    entry.load_options = json_to_option_map(body.find("load_options"));
    entry.session_options = json_to_option_map(body.find("session_options"));
    return entry;
}

HttpResponse ServerState::handle_load_model(const std::string& body_text) {
    if (!config_.ui_management) {
        return management_disabled();
    }
    refuse_nul_in_paths(body_text, kLoadPathMembers);
    const Value body = parse_request_json(body_text);
    ServerModelConfig entry = read_request_input([&] { return requested_model(body); });

    const LoadSlot slot(*this, entry.id);
    LoadedModel* existing = find_model_by_id(entry.id);
    if (existing == nullptr) {
        // An unsupported task or run mode is the request's mistake, and so is a package the family
        // refuses; a load that fails for other reasons is the server's.
        std::unique_ptr<LoadedModel> record = read_request_input([&] { return make_loaded_model(std::move(entry)); });
        ensure_model_loaded(*record, LoadFaults::client);
        const std::string id = record->config.id;
        register_new_model(std::move(record));
        return make_json_response(load_answer(id, false));
    }

    bool reconfigured = false;
    {
        std::shared_lock state(existing->state_mutex);
        reconfigured = !same_model_configuration(existing->config, entry);
    }
    if (!reconfigured) {
        InferenceLease lease = acquire_model_lock(*existing, std::nullopt);
        ensure_model_loaded(*existing, LoadFaults::client);
        return make_json_response(load_answer(existing->config.id, false));
    }

    // The new model is loaded into a record no one else sees, with no lock held: the old model keeps
    // serving meanwhile, and listings and /health never wait for a load. Only the swap is locked. A bad
    // task or mode, a preset or a load failure all throw before the loaded model is touched.
    std::unique_ptr<LoadedModel> staged = read_request_input([&] { return make_loaded_model(std::move(entry)); });
    ensure_model_loaded(*staged, LoadFaults::client);
    InferenceLease lease = acquire_model_lock(*existing, std::nullopt);
    {
        std::unique_lock state(existing->state_mutex);
        swap_model_contents(*existing, *staged);
    }
    // The old model, now in the staged record, is released outside both locks: requests already use
    // the new one.
    lease.release();
    staged.reset();
    return make_json_response(load_answer(existing->config.id, true));
}

HttpResponse ServerState::handle_unload_model(const std::string& body_text) {
    if (!config_.ui_management) {
        return management_disabled();
    }
    const Value body = parse_request_json(body_text);
    const std::string id = read_request_input([&] { return body.at("id").as_string(); });
    LoadedModel* record = find_model_by_id(id);
    if (record == nullptr) {
        return make_error_response(404, "unknown model id: " + id, "not_found");
    }
    InferenceLease lease = acquire_model_lock(*record, std::nullopt);
    record->release_model();
    JsonWriter answer;
    answer.begin_object().key("id").string(id).key("loaded").boolean(false).end_object();
    return make_json_response(answer.take());
}

HttpResponse ServerState::handle_unload_models(const std::string& body_text) {
    const Value body = parse_request_json(body_text);
    const Value* ids = body.find("model_ids");
    if (ids == nullptr || !ids->is_array()) {
        return make_error_response(400, "request requires a 'model_ids' string array", "invalid_request_error");
    }
    std::vector<std::string> unloaded;
    std::vector<std::string> not_found;
    for (const Value& element : ids->as_array()) {
        if (!element.is_string()) {
            return make_error_response(400, "each element of 'model_ids' must be a string", "invalid_request_error");
        }
        LoadedModel* record = find_model_by_id(element.string);
        if (record == nullptr) {
            not_found.push_back(element.string);
            continue;
        }
        InferenceLease lease =
            acquire_inference_lock(record->inference_mutex, record->inference_started_ms, 0, element.string);
        if (record->session) {
            record->release_model();
            unloaded.push_back(element.string);
        }
    }
    JsonWriter answer;
    write_id_list(answer.begin_object().key("unloaded"), unloaded);
    write_id_list(answer.key("not_found"), not_found);
    return make_json_response(answer.end_object().take());
}

HttpResponse ServerState::handle_unload_all_models() {
    std::vector<std::string> unloaded;
    for (LoadedModel* record : snapshot_models()) {
        InferenceLease lease =
            acquire_inference_lock(record->inference_mutex, record->inference_started_ms, 0, record->config.id);
        if (record->session) {
            record->release_model();
            unloaded.push_back(record->config.id);
        }
    }
    JsonWriter answer;
    write_id_list(answer.begin_object().key("unloaded"), unloaded);
    return make_json_response(answer.end_object().take());
}

}  // namespace quorvel::server
