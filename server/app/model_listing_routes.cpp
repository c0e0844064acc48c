// GET /v1/models and GET /v1/audio/voices: read-only views that never wait for a model's inference.
#include <algorithm>
#include <shared_mutex>

#include "app/http_response.h"
#include "app/server_state.h"
#include "engine/io/json_writer.h"
#include "engine/model_spec/model_resources.h"
#include "engine/model_spec/model_spec_context.h"
#include "engine/model_spec/model_spec_search.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;

// File names (without the extension) of the regular files in `folder` whose extension is exactly
// `extension`. A missing or unlistable folder adds nothing.
void add_files_with_extension(const fs::path& folder, std::string_view extension, std::vector<std::string>& names) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return;
    }
    fs::directory_iterator entries(folder, error);
    if (error) {
        return;
    }
    for (const fs::directory_entry& entry : entries) {
        if (entry.is_regular_file() && entry.path().extension() == extension) {
            names.push_back(entry.path().stem().string());
        }
    }
}

// The folders that hold the model's weight files as its family's contract places them (a package may keep
// its weights, and the "embeddings" folder beside them, below the model's path). Resolving paths opens no
// weights; a family without a contract, or a contract that does not fit, gives none.
std::vector<fs::path> weight_folders(const ServerModelConfig& config, const std::optional<fs::path>& server_override) {
    std::vector<fs::path> folders;
    try {
        engine::model_spec::ModelSpecResolutionScope scope(
            config.model_spec_override ? config.model_spec_override : server_override, config.path);
        const fs::path contract = engine::model_spec::resolve_model_spec_path(config.family);
        for (const auto& weights : engine::model_spec::discover_model_resources(
                 config.path, contract, engine::model_spec::ModelResourceGroup::tensors)) {
            folders.push_back(weights.path.parent_path());
        }
    } catch (const std::exception&) {
    }
    return folders;
}

}  // namespace

std::string ServerState::handle_list_models() {
    // Records are never removed, so the snapshot stays valid; a record's own lock is never taken while
    // holding the models lock, which /health and every model lookup need.
    JsonWriter body;
    body.begin_object().key("object").string("list").key("data").begin_array();
    for (const LoadedModel* record : snapshot_models()) {
        std::shared_lock state(record->state_mutex);
        body.begin_object()
            .key("id")
            .string(record->config.id)
            .key("object")
            .string("model")
            .key("owned_by")
            .string("engine")
            .key("family")
            .string(record->config.family)
            .key("task")
            .string(engine::runtime::task_kind_name(record->spec.task))
            .key("mode")
            .string(engine::runtime::run_mode_name(record->spec.mode))
            .key("loaded")
            .boolean(record->loaded.load())
            .key("path")
            .string(record->config.path.string())
            .end_object();
    }
    return body.end_array().end_object().take();
}

std::vector<std::string> ServerState::voice_names(const LoadedModel* record) const {
    std::vector<std::string> names;
    if (record != nullptr) {
        std::shared_lock state(record->state_mutex);
        for (const auto& [name, preset] : record->voice_presets) {
            names.push_back(name);
        }
        add_files_with_extension(record->config.path / "embeddings", ".safetensors", names);
        for (const fs::path& folder : weight_folders(record->config, config_.model_spec_override)) {
            add_files_with_extension(folder / "embeddings", ".safetensors", names);
        }
    }
    if (config_.voice_dir) {
        add_files_with_extension(*config_.voice_dir, ".wav", names);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

HttpResponse ServerState::handle_list_voices(const HttpRequest& request) {
    const std::string id = query_parameter(request.query, "model");
    const LoadedModel* record = nullptr;
    if (!id.empty()) {
        record = find_model_by_id(id);
    } else if (const std::vector<LoadedModel*> records = snapshot_models(); records.size() == 1) {
        record = records.front();
    }
    JsonWriter body;
    body.begin_object().key("voices").begin_array();
    for (const std::string& name : voice_names(record)) {
        body.string(name);
    }
    return make_json_response(body.end_array().end_object().take());
}

}  // namespace quorvel::server
