// Model path resolution for MarbleNet VAD and the weak cache of weights descriptions.
#include "models/marblenet_vad/marblenet_vad_files.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/assets/asset_registry.h"
#include "engine/io/json_value.h"
#include "engine/model_spec/weight_candidates.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;

// Turns a model path into the concrete files of a model and hands out one description per weights
// file. The weights path comes first; the configuration path follows from its folder and name, and
// the labels path can only be known once that document has been read. Loaded descriptions belong
// to the callers' shared pointers, so a cache entry may be present yet expired, and a lookup has
// to allow for both.
struct WeightsCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<const MarbleNetWeights>> entries;
};

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so no start-up order matters.
WeightsCache& weights_cache() {
    static WeightsCache cache;
    return cache;
}

// Canonical form lets different spellings of one file share an entry. The error_code overload
// reports failure instead of throwing, and the key then falls back to text alone:
// "models/a/../vad.bin" becomes "models/vad.bin".
std::string cache_key(const fs::path& weights_path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(weights_path, error);
    return error ? weights_path.lexically_normal().string() : canonical.string();
}

}  // namespace

std::vector<runtime::DiscoveredAsset> discover_marblenet_weights(const fs::path& model_path) {
    if (fs::is_regular_file(model_path)) {
        return {runtime::DiscoveredAsset{"default", fs::weakly_canonical(model_path)}};
    }
    return model_spec::collect_named_candidates(fs::weakly_canonical(model_path), {kDefaultWeightsFileName});
}

fs::path resolve_marblenet_weights_path(const fs::path& model_path) {
    if (fs::is_regular_file(model_path)) {
        return fs::weakly_canonical(model_path);
    }
    if (!fs::is_directory(model_path)) {
        throw std::runtime_error("MarbleNet VAD model path does not exist: " + model_path.string());
    }
    const fs::path candidate = model_path / kDefaultWeightsFileName;
    if (!fs::is_regular_file(candidate)) {
        throw std::runtime_error("MarbleNet VAD weights not found: " + candidate.string());
    }
    return fs::weakly_canonical(candidate);
}

// Only the last extension is dropped: "vad.v2.bin" has the stem "vad.v2", which the suffix is
// appended to.
fs::path marblenet_config_path(const fs::path& weights_path) {
    return weights_path.parent_path() / fs::path(weights_path.filename().stem().string() + kConfigSuffix);
}

MarbleNetModelFiles resolve_marblenet_model_files(const fs::path& weights_path) {
    assets::AssetRegistry registry(weights_path.parent_path());
    registry.add_file("weights", weights_path);
    registry.add_file("config", marblenet_config_path(weights_path));
    const io::json::Value document = registry.read_json("config");
    const io::json::Value* labels = document.find("labels_file");
    if (labels == nullptr || !labels->is_string()) {
        throw std::runtime_error("MarbleNet config is missing labels_file");
    }
    // Registered last because its name comes out of the document just read.
    registry.add_model_file("labels", fs::path(labels->as_string()));
    return MarbleNetModelFiles{registry.model_root(), registry.file_path("weights"), registry.file_path("config"),
                               registry.file_path("labels")};
}

std::shared_ptr<const MarbleNetWeights> load_shared_marblenet_weights(const fs::path& weights_path) {
    WeightsCache& cache = weights_cache();
    const std::string key = cache_key(weights_path);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto found = cache.entries.find(key);
        if (found != cache.entries.end()) {
            // lock() yields an owning pointer, or null once the last holder has gone; null falls
            // through to a fresh load.
            if (std::shared_ptr<const MarbleNetWeights> shared = found->second.lock()) {
                return shared;
            }
        }
    }
    auto loaded = std::make_shared<const MarbleNetWeights>(load_marblenet_weights(weights_path));
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Creates the entry or overwrites an expired one. Only a weak reference is stored, so `loaded`
    // remains the owner.
    cache.entries[key] = loaded;
    return loaded;
}

}  // namespace engine::models::marblenet_vad
