// The server state: the one request handler of mellorin_server and the owner of everything that lives
// as long as the server: the final configuration, the folders resolved at start, the model records,
// the web studio's upload folder and the demo voices. Every connection thread calls into the same
// object; routes live in their own source files (the router in request_router.cpp).
//
// Lifetime: built once on the main thread before the listener starts (eager models are loaded
// then), destroyed after serve_http has returned, which waits for every connection thread, so no
// request ever runs on a destroyed state (when one outlives the stop bound, the process ends without
// destroying the state).
// Locks: a model's inference mutex, then its state mutex; `models_mutex_` only around look-ups,
// registration and snapshots, never while a model loads or runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/audio_input.h"
#include "app/http_types.h"
#include "app/inference_lock.h"
#include "app/model_record.h"
#include "app/route_needs.h"
#include "app/server_config.h"
#include "engine/runtime/model_loader_registry.h"
#include "packages/model_installer.h"

namespace quorvel::server {

// Builds the registry a model load goes through; called anew for every load. The product passes
// the built-in families; tests add their own.
using RegistryFactory = std::function<engine::runtime::ModelLoaderRegistry()>;

class ServerState final : public IHttpHandler {
public:
    using LoadedModel = ModelRecord;
    using EventCallback = std::function<void(const engine::runtime::StreamEvent&)>;

    struct TimedTaskResult {
        engine::runtime::TaskResult result;
        double wall_ms = 0.0;           // from just before prepare to the end of the run
        std::optional<double> ttft_ms;  // to the first event carrying output; streaming runs only
    };

    // Throws on every start failure (duplicate ids, eager load failures, folder and demo-voice errors).
    ServerState(ServerConfig config, const std::filesystem::path& working_folder,
                const std::filesystem::path& executable_folder, RegistryFactory make_registry);
    ~ServerState() override;
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    HttpResponse handle(const HttpRequest& request) override;
    LiveIngestLimits live_ingest_limits(const HttpRequest& request) override;
    // The Host and Origin refusal (403 "forbidden"), and an unknown path (404) or a method its route does
    // not take (405 with an Allow header), decided before the body is read.
    std::optional<HttpResponse> answer_before_body(const HttpRequest& request) override;
    // A multipart upload to /v1/audio/transcriptions whose file part does not begin as a WAV file:
    // refused (400, the audio reader's message) as soon as its first bytes arrive.
    std::optional<HttpResponse> answer_from_body_start(const HttpRequest& request,
                                                       std::string_view body_start) override;
    // The package work at a stop: cancel markers for every install first, size checks ended and no
    // script started from then on; then the wait, and at `deadline` the end of every script left. The
    // installer goes with it, so its temporary folder is gone even when the process ends right after.
    void begin_stop() override;
    void finish_stop(std::chrono::steady_clock::time_point deadline) override;

    const ServerConfig& config() const { return config_; }
    const std::filesystem::path& base_dir() const { return base_dir_; }
    AudioInputLimits audio_limits() const { return {config_.max_audio_duration_sec}; }
    const std::filesystem::path& upload_dir() const { return upload_dir_; }

    // The request's "allowed origin": its Origin header when cors_origins is "*", else empty.
    std::string cors_allow_origin(const HttpRequest& request) const;

    // Model records (model_registry.cpp).
    LoadedModel& find_model(const engine::io::json::Value& request);
    LoadedModel* find_model_by_id(const std::string& id);
    // Whose mistake a failed load is. A package that the server's configuration names is the server's:
    // the family's refusals of it become server failures naming the package. One that a load request
    // names is the client's: every failure to read a model from it (a path, family or contract that is
    // not there, a folder without weights, a file the family refuses) is a refusal (400); only a failure
    // to allocate, or to open a session, stays the server's.
    enum class LoadFaults { server, client };
    void ensure_model_loaded(LoadedModel& record, LoadFaults faults = LoadFaults::server);
    std::filesystem::path resolve_model_path(const std::filesystem::path& path) const;
    InferenceLease acquire_model_lock(LoadedModel& record, std::optional<int32_t> request_timeout_ms);
    // acquire_model_lock for a run, which ends there (RunAbandoned) when its client has gone meanwhile.
    InferenceLease acquire_model_for_run(LoadedModel& record, std::optional<int32_t> busy_timeout_ms);

    // Runs (model_runs.cpp). `live_source` null: the request's own audio is fed. A streaming run in
    // whatever mode the model is configured for:
    TimedTaskResult run_streaming_model_impl(LoadedModel& record, const engine::runtime::TaskRequest& request,
                                             app::AudioChunkStream* live_source, const EventCallback& on_event,
                                             std::optional<int32_t> busy_timeout_ms);
    // Runs for a route: the route's needs are checked and the run mode is read while the model is held, so
    // that a request runs wholly before or wholly after a reload that changes the model's task or mode.
    // In the configured mode: an offline run, or a streaming run whose events are dropped.
    TimedTaskResult run_for_route(LoadedModel& record, const engine::runtime::TaskRequest& request,
                                  const RouteNeeds& needs, std::optional<int32_t> busy_timeout_ms);
    // A streaming run for a route that needs a streaming model.
    TimedTaskResult stream_for_route(LoadedModel& record, const engine::runtime::TaskRequest& request,
                                     const RouteNeeds& needs, app::AudioChunkStream* live_source,
                                     const EventCallback& on_event, std::optional<int32_t> busy_timeout_ms);

    // The voice names a speech request may use with `record` (null: only the voice folder's), sorted and
    // each once: its presets, the voice states of its package and the voice folder's recordings.
    std::vector<std::string> voice_names(const LoadedModel* record) const;

    // Routes.
    std::string handle_list_models();
    HttpResponse handle_list_voices(const HttpRequest& request);
    HttpResponse handle_load_model(const std::string& body);
    HttpResponse handle_unload_model(const std::string& body);
    HttpResponse handle_unload_models(const std::string& body);
    HttpResponse handle_unload_all_models();
    HttpResponse handle_speech(const std::string& body);
    HttpResponse handle_transcriptions(const HttpRequest& request);
    HttpResponse handle_json_transcription(const std::string& body);
    HttpResponse handle_multipart_transcription(const std::string& body, const std::string& boundary);
    HttpResponse handle_transcription_live(const HttpRequest& request);
    HttpResponse handle_task_run(const std::string& body);
    HttpResponse handle_generic_stream(const std::string& body);

    // The web studio's page and its /v1/ui/ routes (webui_routes.cpp, package_routes.cpp). Each
    // /v1/ui/ handler checks its switch first, then the content type of a POST.
    HttpResponse handle_webui_page();
    HttpResponse handle_ui_path_status(const HttpRequest& request);
    HttpResponse handle_ui_upload(const HttpRequest& request);
    HttpResponse handle_browse_directories(const HttpRequest& request);
    HttpResponse handle_get_models_root();
    HttpResponse handle_set_models_root(const HttpRequest& request);
    HttpResponse handle_install_package(const HttpRequest& request);
    HttpResponse handle_stop_install(const HttpRequest& request);
    HttpResponse handle_clean_partial(const HttpRequest& request);
    HttpResponse handle_delete_package(const HttpRequest& request);
    HttpResponse handle_install_status(const HttpRequest& request);
    HttpResponse handle_package_sizes();

private:
    void register_configured_models();
    // The route table (request_router.cpp): one row per method and path.
    struct Route;
    static std::span<const Route> routes();
    bool answers_preflight(const HttpRequest& request, const std::string& allowed_origin) const;
    // 404 for a path without a route, 405 for a method its routes do not take; nothing when a route (or
    // the preflight) answers.
    std::optional<HttpResponse> route_refusal(const HttpRequest& request, const std::string& allowed_origin) const;
    HttpResponse dispatch(const HttpRequest& request, const std::string& allowed_origin);
    HttpResponse handle_health();
    // The model entry a load request describes; throws the JSON readers' messages.
    ServerModelConfig requested_model(const engine::io::json::Value& body) const;
    HttpResponse handle_speech_stream(LoadedModel& record, engine::runtime::TaskRequest request,
                                      const engine::io::json::Value& body);
    // The package routes that take one package id: switch, content type, body, installer lock.
    HttpResponse call_with_package_id(const HttpRequest& request, std::string_view disabled_message,
                                      const std::function<std::string(ModelInstaller&, const std::string&)>& operation);
    // The two runs on a model whose lease the caller holds and which is loaded.
    TimedTaskResult run_offline_held(LoadedModel& record, const engine::runtime::TaskRequest& request);
    TimedTaskResult run_streaming_held(LoadedModel& record, const engine::runtime::TaskRequest& request,
                                       app::AudioChunkStream* live_source, const EventCallback& on_event);
    HttpResponse run_transcription(LoadedModel& record, const engine::runtime::TaskRequest& request,
                                   std::optional<int32_t> busy_timeout_ms);
    HttpResponse run_transcription_stream(LoadedModel& record, engine::runtime::TaskRequest request,
                                          std::optional<int32_t> busy_timeout_ms);
    // A load request's hold on its model id (model_load_routes.cpp). Loads of one id run one at a time:
    // a second load of an id waits until the first has ended, then finds the model as the first left it
    // (registered and loaded, or, after a failure, not there). So parallel loads of one model never hold
    // several copies of it at once, and never refuse each other. Released on every way out.
    class LoadSlot {
    public:
        LoadSlot(ServerState& state, std::string id);
        ~LoadSlot();
        LoadSlot(const LoadSlot&) = delete;
        LoadSlot& operator=(const LoadSlot&) = delete;

    private:
        ServerState& state_;
        std::string id_;
    };

    // Registers a record that no other thread has seen; throws when the id was taken meanwhile.
    void register_new_model(std::unique_ptr<LoadedModel> record);
    std::vector<LoadedModel*> snapshot_models();
    std::filesystem::path current_models_root() const;

    ServerConfig config_;
    std::filesystem::path base_dir_;
    RegistryFactory make_registry_;
    std::vector<std::unique_ptr<LoadedModel>> models_;
    std::unordered_map<std::string, std::size_t> model_index_;
    std::mutex models_mutex_;
    std::unordered_set<std::string> loading_ids_;  // ids held by a LoadSlot; under models_mutex_
    std::condition_variable load_slot_freed_;      // waited on with models_mutex_
    std::filesystem::path upload_dir_;
    std::filesystem::path executable_folder_;  // with ui_management only
    std::filesystem::path package_resources_root_;
    std::filesystem::path default_models_root_;
    std::filesystem::path models_root_;
    // Guards package_manager_ and changes of models_root_; the package manager's own mutex is taken
    // inside it. It can be held while a script runs, so look-ups that only read models_root_ take
    // models_root_mutex_ alone (a change holds both).
    std::mutex installer_mutex_;
    mutable std::mutex models_root_mutex_;
    std::unique_ptr<ModelInstaller> package_manager_;  // present only with ui_management
    std::shared_ptr<PackageWork> package_work_;        // shared by every installer; only with ui_management
    std::atomic<uint64_t> upload_counter_{1};
};

// Walks up from `start` to the first folder holding both tools/model_manager_v2.py (a regular file)
// and model_specs (a folder); nothing when the root is reached. The server starts it only from its
// executable's folder: a script found above the working folder could be anyone's.
std::optional<std::filesystem::path> find_package_resources_root(const std::filesystem::path& start);

}  // namespace quorvel::server
