/*
 * Maps resource ids to checked files and opens tensor files on demand. Registration fills the id
 * tables. Lookups by id then yield a path, a parsed document or a tensor source, with file_path as
 * the common step that rejects unknown ids. tensor_source keeps two caches, one by id for finished
 * results and one by path for opened files, so ids registered for the same file meet at one opened
 * source.
 */
#include "engine/assets/asset_registry.h"

#include <stdexcept>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/prefixed_tensor_source.h"
#include "engine/assets/tensor_source.h"
#include "engine/core/text_utils.h"

namespace engine::assets {
namespace fs = std::filesystem;
namespace {

// One key per file, whichever spelling led to it.
std::string source_path_key(const fs::path& path) {
    return fs::weakly_canonical(path).generic_string();
}

}  // namespace

AssetRegistry::AssetRegistry(fs::path model_root) : model_root_(std::move(model_root)) {}

AssetRegistry::~AssetRegistry() = default;

void AssetRegistry::add_file(const std::string& id, const fs::path& path) {
    if (id.empty()) {
        throw std::runtime_error("asset resource id must not be empty");
    }
    if (!fs::is_regular_file(path)) {
        throw std::runtime_error("asset resource file does not exist: " + path.string());
    }
    fs::path canonical = fs::weakly_canonical(path);
    // emplace leaves an existing entry alone, so the first registration of an id survives a
    // rejected second one.
    if (!files_by_id_.emplace(id, std::move(canonical)).second) {
        throw std::runtime_error("duplicate asset resource id: " + id);
    }
}

void AssetRegistry::add_tensor_resource(const std::string& id, const fs::path& path,
                                        const std::string& tensor_namespace) {
    // Runs first because it validates the id and the file; if it throws, the tensor table has not
    // been touched.
    add_file(id, path);
    AssetTensorResource resource{fs::weakly_canonical(path), tensor_namespace};
    if (!tensor_resources_.emplace(id, std::move(resource)).second) {
        throw std::runtime_error("duplicate asset tensor resource id: " + id);
    }
}

void AssetRegistry::add_model_file(const std::string& id, const fs::path& relative_path) {
    if (model_root_.empty()) {
        throw std::runtime_error("asset model_root is required for model-relative resources");
    }
    add_file(id, model_root_ / relative_path);
}

bool AssetRegistry::has_file(const std::string& id) const {
    return files_by_id_.contains(id);
}

const fs::path& AssetRegistry::file_path(const std::string& id) const {
    const auto found = files_by_id_.find(id);
    if (found == files_by_id_.end()) {
        throw std::runtime_error("missing asset resource: " + id);
    }
    return found->second;
}

io::json::Value AssetRegistry::read_json(const std::string& id) const {
    return io::json::parse_json_file(file_path(id));
}

model_spec::YamlConfig AssetRegistry::read_yaml(const std::string& id) const {
    return model_spec::parse_yaml_config(core::read_text_file(file_path(id)));
}

std::shared_ptr<TensorSource> AssetRegistry::tensor_source(const std::string& id) {
    if (const auto cached = sources_by_id_.find(id); cached != sources_by_id_.end()) {
        return cached->second;
    }
    const AssetTensorResource* resource = nullptr;
    if (const auto found = tensor_resources_.find(id); found != tensor_resources_.end()) {
        resource = &found->second;
    }
    // An id added by add_file alone has no tensor entry and falls back to file_path, which throws
    // when the id is unknown.
    const fs::path& file = resource != nullptr ? resource->path : file_path(id);

    const std::string key = source_path_key(file);
    std::shared_ptr<TensorSource> source;
    if (const auto opened = sources_by_path_.find(key); opened != sources_by_path_.end()) {
        source = opened->second;
    } else {
        source = open_tensor_source(file);
        sources_by_path_.emplace(key, source);
    }
    if (resource != nullptr) {
        // Only the local pointer is moved; the path cache still holds the bare source. Two ids
        // with different namespaces in one file therefore cause one open and get two views.
        source = make_prefixed_tensor_source(std::move(source), resource->tensor_namespace);
    }
    // Stored last, so a failed open leaves no entry for the id and a later call tries again.
    sources_by_id_.emplace(id, source);
    return source;
}

}  // namespace engine::assets
