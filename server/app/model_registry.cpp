// Finding, loading and leasing model records: the model list behind its mutex, the lazy load through
// a fresh loader registry, the path rule of the load endpoint and the busy bound of a request.
#include "app/server_state.h"

#include <shared_mutex>
#include <stdexcept>

#include "app/http_response.h"
#include "app/request_faults.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::core::log_trace;
using engine::runtime::BackendKind;

// Turns a model id into a record that is ready to run. An index maps each id to a position in the
// model list, and one mutex covers both. A caller looks up the record, takes its inference mutex
// through acquire_model_lock, and only then calls ensure_model_loaded, which builds the model and
// session if there is no session yet. A new record that no other thread can see is loaded without
// a lease and registered afterwards.
void trace_model_load(const ServerModelConfig& config, const engine::runtime::TaskSpec& spec,
                      const engine::runtime::SessionOptions& options) {
    // Leaves before any of the strings below are built.
    if (!engine::core::logging_enabled()) {
        return;
    }
    log_trace("server.model.id", config.id);
    log_trace("server.model.path", config.path.string());
    log_trace("server.model.family", config.family);
    log_trace("server.model.task", engine::runtime::task_kind_name(spec.task));
    log_trace("server.model.mode", engine::runtime::run_mode_name(spec.mode));
    log_trace("server.model.backend", backend_name(options.backend));
    log_trace("server.model.device", static_cast<int64_t>(options.device));
    log_trace("server.model.threads", static_cast<int64_t>(options.threads));
    log_trace("server.model.session_option_count", static_cast<uint64_t>(options.values.size()));
    for (const auto& [name, value] : options.values) {
        log_trace("server.model.session_options." + name, value);
    }
}

}  // namespace

ServerState::LoadedModel* ServerState::find_model_by_id(const std::string& id) {
    std::lock_guard lock(models_mutex_);
    const auto found = model_index_.find(id);
    // The pointer outlives the lock: when the list grows, it moves the owning pointers and not the
    // records they own.
    return found == model_index_.end() ? nullptr : models_[found->second].get();
}

ServerState::LoadedModel& ServerState::find_model(const engine::io::json::Value& request) {
    const std::string id = read_request_input([&] { return request.at("model").as_string(); });
    LoadedModel* record = find_model_by_id(id);
    if (record == nullptr) {
        throw UnknownModelError(id);
    }
    return *record;
}

// The caller holds the record's inference mutex or is the only one who sees the record. That also
// makes it valid to read the configuration without the state mutex, since writing it needs both
// locks. Model and session are built in locals, so a throw at any point leaves the record unloaded
// and the next call tries again.
void ServerState::ensure_model_loaded(LoadedModel& record, LoadFaults faults) {
    if (record.session) {
        return;
    }
    const ServerModelConfig& entry = record.config;
    engine::runtime::ModelLoaderRegistry registry = make_registry_();
    engine::runtime::ModelLoadRequest load;
    load.model_path = entry.path;
    // The entry's own override goes before the server-wide one.
    load.model_spec_override = entry.model_spec_override ? entry.model_spec_override : config_.model_spec_override;
    load.family = entry.family;
    load.config = entry.config;
    load.weight = entry.weight;
    load.load_options = entry.load_options;

    engine::runtime::SessionOptions options;
    options.backend = config_.backend;
    options.device = config_.device;
    options.threads = config_.threads;
    options.values = entry.session_options;
    trace_model_load(entry, record.spec, options);

    // Declared before the session so that, when something below throws, the session is destroyed
    // first and its model after it.
    std::unique_ptr<engine::runtime::ILoadedVoiceModel> model;
    std::unique_ptr<engine::runtime::IVoiceTaskSession> session;
    try {
        if (faults == LoadFaults::client) {
            // The package a load request names is the request's, like any file it names: a path, family or
            // contract that is not there, or a folder the family cannot read a model from, is its mistake.
            model = read_request_input([&] { return registry.load(load); });
        } else {
            model = registry.load(load);
        }
        // PocketTTS may read request files from, and export voices into, the configured voice folder only.
        if (model->info().family == "pocket_tts" && config_.voice_dir) {
            options.values.emplace("pocket_tts.voice_dir", config_.voice_dir->string());
        }
        session = model->create_session(record.spec, options);
    } catch (const engine::runtime::RequestRefusal& refusal) {
        // Only refusals arrive here; other exceptions leave unchanged for either kind of caller.
        if (faults == LoadFaults::client) {
            throw;
        }
        // The server's configuration names this package: no client can mend it, and a 4xx answer would
        // tell the client that it can.
        throw std::runtime_error("configured model '" + entry.id + "' cannot be loaded from " + entry.path.string() +
                                 ": " + refusal.what());
    }
    // A session may offer both interfaces, and both views are kept, but only the one that the
    // configured mode needs is required. A record in offline mode may thus have a streaming view
    // too, which run_streaming_held checks for.
    auto* offline = dynamic_cast<engine::runtime::IOfflineVoiceTaskSession*>(session.get());
    auto* streaming = dynamic_cast<engine::runtime::IStreamingVoiceTaskSession*>(session.get());
    if (record.spec.mode == engine::runtime::RunMode::Offline && offline == nullptr) {
        throw std::runtime_error("configured model does not provide offline execution: " + entry.id);
    }
    if (record.spec.mode == engine::runtime::RunMode::Streaming && streaming == nullptr) {
        throw std::runtime_error("configured model does not provide streaming execution: " + entry.id);
    }
    // The record changes only from here on, after every check has passed. The flag is set last, so
    // a reader without locks does not see it true before the session is in place.
    record.model = std::move(model);
    record.session = std::move(session);
    record.offline = offline;
    record.streaming = streaming;
    record.loaded.store(true);
}

fs::path ServerState::resolve_model_path(const fs::path& path) const {
    if (path.is_absolute()) {
        return path;
    }
    // Normalizing first lets the prefix test see through dot segments: "assets/x/../framework/m"
    // becomes "assets/framework/m" and counts as bundled.
    const fs::path normal = path.lexically_normal();
    const std::string generic = normal.generic_string();
    // The trailing slash keeps a sibling such as "assets/framework2" from matching.
    const bool framework = generic == "assets/framework" || generic.starts_with("assets/framework/");
    if (!framework) {
        return (base_dir_ / normal).lexically_normal();
    }
    // Bundled models live among an installation's package resources, or beside the program, where a
    // build puts them.
    for (const fs::path& root : {package_resources_root_, executable_folder_}) {
        // With an error code, exists answers false instead of throwing when a root cannot be
        // examined, and the search goes on.
        std::error_code error;
        // An empty root is skipped because joining it would give a path relative to the working
        // directory.
        if (!root.empty() && fs::exists(root / normal, error)) {
            return (root / normal).lexically_normal();
        }
    }
    // No root holds the model, so the path returned here may not exist.
    const fs::path& root = package_resources_root_.empty() ? base_dir_ : package_resources_root_;
    return (root / normal).lexically_normal();
}

// The state mutex is released before the wait for the inference mutex. Held across it, it could
// deadlock with a reload, which owns the inference mutex and then wants the state mutex
// exclusively. The id is copied because a reload may swap the configuration during the wait.
InferenceLease ServerState::acquire_model_lock(LoadedModel& record, std::optional<int32_t> request_timeout_ms) {
    int32_t bound = 0;
    std::string id;
    {
        std::shared_lock lock(record.state_mutex);
        // The record's own timeout replaces the server's before the request's is taken into
        // account.
        bound =
            effective_busy_bound(record.config.busy_timeout_ms.value_or(config_.busy_timeout_ms), request_timeout_ms);
        id = record.config.id;
    }
    return acquire_inference_lock(record.inference_mutex, record.inference_started_ms, bound, id);
}

void ServerState::register_new_model(std::unique_ptr<LoadedModel> record) {
    std::lock_guard lock(models_mutex_);
    const std::string& id = record->config.id;
    // LoadSlot already makes loads of one id take turns; this check keeps the index unique for any
    // caller.
    if (model_index_.contains(id)) {
        throw std::runtime_error("model id was registered concurrently: " + id);
    }
    // The size before the append is the new record's position: with three records present, the
    // fourth gets index 3.
    model_index_.emplace(id, models_.size());
    models_.push_back(std::move(record));
}

// Callers can wait for each record's inference mutex without holding up lookups. Records
// registered after the copy are not in it.
std::vector<ServerState::LoadedModel*> ServerState::snapshot_models() {
    std::lock_guard lock(models_mutex_);
    std::vector<LoadedModel*> records;
    records.reserve(models_.size());
    for (const auto& record : models_) {
        records.push_back(record.get());
    }
    return records;
}

fs::path ServerState::current_models_root() const {
    // The path is copied out under its own mutex, apart from the one for the model list.
    std::lock_guard lock(models_root_mutex_);
    return models_root_;
}

// A missing or unknown model gives the server's limits and no error. Nothing is loaded here.
LiveIngestLimits ServerState::live_ingest_limits(const HttpRequest& request) {
    const std::string id = query_parameter(request.query, "model");
    if (id.empty()) {
        return config_.live_ingest;
    }
    LoadedModel* record = find_model_by_id(id);
    if (record == nullptr) {
        return config_.live_ingest;
    }
    // Held until the result is computed, so a reload cannot swap the configuration while the
    // overrides are read.
    std::shared_lock lock(record->state_mutex);
    return apply_live_ingest_overrides(config_.live_ingest, record->config.live_ingest);
}

}  // namespace quorvel::server
