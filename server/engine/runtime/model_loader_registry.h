// The one place where a model path becomes a loaded model: an ordered list of family loaders, the
// checks of a load request, the choice of loader, and the load itself inside the contract-resolution
// scope of the request. The server builds a fresh registry for every model it loads and drops it
// afterwards; a registry is used by one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/voice_model_interfaces.h"

namespace engine::runtime {

using LoaderList = std::vector<std::shared_ptr<IVoiceModelLoader>>;

class ModelLoaderRegistry {
public:
    // Appends a loader; the same loader may be registered more than once. Order decides which
    // loader wins when several can load a path. Throws std::invalid_argument for null.
    void register_loader(std::shared_ptr<IVoiceModelLoader> loader);
    bool has_family(std::string_view family) const;
    const LoaderList& loaders() const { return loaders_; }

    // Checks that the model path, the family hint and the contract override exist / are known.
    void validate_request(const ModelLoadRequest& request) const;
    // The hinted family's first loader, else the first loader that can load the path; null when none.
    IVoiceModelLoader* find_loader(const ModelLoadRequest& request) const;
    // Validates, chooses a loader and loads, with the request's override and model path in force
    // for every contract search on this thread. Writes "runtime.model.*" trace lines when logging.
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const;

private:
    LoaderList loaders_;
};

// The built-in family loaders, created anew for each call, in registration order.
LoaderList make_builtin_model_loaders();

// All built-in loaders, or, with a registry configuration file, only the families it names.
ModelLoaderRegistry make_model_loader_registry(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// The family list of a registry configuration file: its "families" key, else "loaders", else none.
std::vector<std::string> read_registry_families(const std::filesystem::path& config_path);

// Cuts at every ',' and trims each piece; empty pieces are dropped.
std::vector<std::string> split_comma_list(std::string_view text);

// A registry holding, for each name in order, the first of `builtin` whose family it is.
ModelLoaderRegistry registry_for_families(const std::vector<std::string>& families, const LoaderList& builtin);

}  // namespace engine::runtime
