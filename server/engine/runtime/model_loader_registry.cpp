// Loader registry and the load of a model.
#include "engine/runtime/model_loader_registry.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engine/core/log.h"
#include "engine/core/text_utils.h"
#include "engine/model_spec/flat_config.h"
#include "engine/model_spec/model_spec_context.h"

namespace engine::runtime {
namespace {

namespace fs = std::filesystem;

// The error_code overloads make a path that cannot be examined (missing, or in an unreadable
// folder) count as false instead of throwing a filesystem_error. Links are followed; devices,
// sockets and the empty path are false too.
bool is_file_or_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) || fs::is_directory(path, error);
}

// Family, variant and capabilities come from the loaded model, root and file counts from the
// inspection made before the load, so both must describe the same request.
void trace_loaded_model(const ILoadedVoiceModel& model, const ModelInspection& inspection) {
    using core::log_trace;
    const LoadedModelInfo& info = model.info();
    const ModelCapabilities& caps = model.capabilities();
    log_trace("runtime.model.family", info.family);
    log_trace("runtime.model.variant", info.variant);
    log_trace("runtime.model.root", inspection.model_root.string());
    log_trace("runtime.model.discovered_config_count", static_cast<uint64_t>(inspection.discovered_configs.size()));
    log_trace("runtime.model.discovered_weight_count", static_cast<uint64_t>(inspection.discovered_weights.size()));
    log_trace("runtime.model.task_count", static_cast<uint64_t>(caps.tasks.size()));
    log_trace("runtime.model.language_count", static_cast<uint64_t>(caps.languages.size()));
    log_trace("runtime.model.supports_speaker_reference", caps.supports_speaker_reference);
    log_trace("runtime.model.supports_style_condition", caps.supports_style_condition);
    log_trace("runtime.model.supports_timestamps", caps.supports_timestamps);
}

}  // namespace

void ModelLoaderRegistry::register_loader(std::shared_ptr<IVoiceModelLoader> loader) {
    if (!loader) throw std::invalid_argument("model loader must not be null");
    loaders_.push_back(std::move(loader));
}

bool ModelLoaderRegistry::has_family(std::string_view family) const {
    for (const auto& loader : loaders_) {
        if (loader->family() == family) return true;
    }
    return false;
}

// Checks run in a fixed order and the first failure throws, so a request with several mistakes
// reports only the earliest. An absent hint or override passes; an override that is present but
// empty does not.
void ModelLoaderRegistry::validate_request(const ModelLoadRequest& request) const {
    if (!is_file_or_folder(request.model_path)) {
        throw std::runtime_error("model path does not exist: " + request.model_path.string());
    }
    if (request.family && !has_family(*request.family)) {
        throw std::runtime_error("unsupported model family hint: " + *request.family);
    }
    if (request.model_spec_override && !is_file_or_folder(*request.model_spec_override)) {
        throw std::runtime_error("model spec override path does not exist: " + request.model_spec_override->string());
    }
}

// With a hint, can_load is never asked: the hinted loader gets the path even if it would have
// declined it. The returned pointer is borrowed from loaders_, so it must not be kept beyond the
// registry.
IVoiceModelLoader* ModelLoaderRegistry::find_loader(const ModelLoadRequest& request) const {
    for (const auto& loader : loaders_) {
        if (request.family) {
            if (loader->family() == *request.family) return loader.get();
        } else if (loader->can_load(request)) {
            return loader.get();
        }
    }
    return nullptr;
}

std::unique_ptr<ILoadedVoiceModel> ModelLoaderRegistry::load(const ModelLoadRequest& request) const {
    // Made first and held in a named variable, so that can_load, inspect and load below all run
    // inside it; it ends on return or when any of them throws.
    const model_spec::ModelSpecResolutionScope scope(request.model_spec_override, request.model_path);
    validate_request(request);
    IVoiceModelLoader* loader = find_loader(request);
    // Validation has already refused unknown hints, so null here means that the request had no
    // hint and every loader declined the path.
    if (!loader) throw std::runtime_error("no registered model loader can load: " + request.model_path.string());

    // Inspection costs a second resolution of the model, so it only happens for the trace.
    std::optional<ModelInspection> inspection;
    if (core::logging_enabled()) inspection = loader->inspect(request);
    std::unique_ptr<ILoadedVoiceModel> model = loader->load(request);
    // Logging may be switched while the model loads: switched on, there is no inspection to trace;
    // switched off, the one made goes unused.
    if (inspection && core::logging_enabled()) trace_loaded_model(*model, *inspection);
    return model;
}

// A configuration that names no family gives an empty registry, not all built-in loaders; loads
// through it then find no loader.
ModelLoaderRegistry make_model_loader_registry(const std::optional<std::filesystem::path>& config_path) {
    LoaderList builtin = make_builtin_model_loaders();
    if (!config_path) {
        ModelLoaderRegistry registry;
        for (auto& loader : builtin) registry.register_loader(std::move(loader));
        return registry;
    }
    std::error_code error;
    if (!fs::is_regular_file(*config_path, error)) {
        throw std::runtime_error("registry config path does not exist: " + config_path->string());
    }
    return registry_for_families(read_registry_families(*config_path), builtin);
}

// The presence of a key decides, not its content: a "families" value of only commas gives an empty
// list, and "loaders" is not consulted.
std::vector<std::string> read_registry_families(const std::filesystem::path& config_path) {
    const auto config = model_spec::read_flat_config(config_path);
    if (const auto families = config.find("families"); families != config.end()) {
        return split_comma_list(families->second);
    }
    if (const auto loaders = config.find("loaders"); loaders != config.end()) {
        return split_comma_list(loaders->second);
    }
    return {};
}

// For "a, ,b" the pieces are "a", " " and "b"; the second trims to nothing, which leaves {"a",
// "b"}.
std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t comma = text.find(',', begin);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string item = core::trim_whitespace(std::string(text.substr(begin, end - begin)));
        if (!item.empty()) items.push_back(std::move(item));
        // Needed before the step below: npos + 1 wraps to 0 and would start the text over.
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    return items;
}

// The order of the names, not that of `builtin`, becomes the registry's order, and so the
// preference among loaders for a request without a hint.
ModelLoaderRegistry registry_for_families(const std::vector<std::string>& families, const LoaderList& builtin) {
    ModelLoaderRegistry registry;
    for (const std::string& family : families) {
        std::shared_ptr<IVoiceModelLoader> match;
        for (const auto& loader : builtin) {
            if (loader && loader->family() == family) {
                match = loader;
                break;
            }
        }
        if (!match) throw std::runtime_error("registry config requested unknown loader family: " + family);
        // `match` is its own shared reference, so moving it leaves `builtin` intact and a repeated
        // name registers the same loader again.
        registry.register_loader(std::move(match));
    }
    return registry;
}

}  // namespace engine::runtime
