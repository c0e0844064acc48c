// The one place through which a model family reaches the files of a loaded model. Each file is
// registered under a short resource id ("weights", "config", ...) and asked for by id: as a path, as a
// parsed JSON or YAML document, or as an opened tensor source. Paths are checked when registered and
// kept in weakly canonical form; each tensor file is opened at most once per registry, however many ids
// (or namespaces of one packed GGUF file) lead to it, and the registry shares ownership of every source
// it opened. Ids are byte strings compared exactly. No lock: one registry belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/io/json_value.h"
#include "engine/model_spec/yaml_config.h"

namespace engine::assets {

class TensorSource;

struct AssetTensorResource {
    std::filesystem::path path;    // weakly canonical
    std::string tensor_namespace;  // empty: the whole file
};

class AssetRegistry {
public:
    // The root is kept exactly as given (it may be empty).
    explicit AssetRegistry(std::filesystem::path model_root);
    AssetRegistry(AssetRegistry&&) noexcept = default;
    AssetRegistry& operator=(AssetRegistry&&) noexcept = default;
    AssetRegistry(const AssetRegistry&) = delete;
    AssetRegistry& operator=(const AssetRegistry&) = delete;
    ~AssetRegistry();

    const std::filesystem::path& model_root() const { return model_root_; }

    // Fails with "asset resource id must not be empty", "asset resource file does not exist: " + path
    // (not a regular file) or "duplicate asset resource id: " + id; a failure changes nothing.
    void add_file(const std::string& id, const std::filesystem::path& path);
    // add_file, then the tensor resource; "duplicate asset tensor resource id: " + id when the id already
    // names one (the file entry made by the first step stays).
    void add_tensor_resource(const std::string& id, const std::filesystem::path& path,
                             const std::string& tensor_namespace);
    // add_file of model_root / relative_path; "asset model_root is required for model-relative resources"
    // when the root is empty.
    void add_model_file(const std::string& id, const std::filesystem::path& relative_path);

    bool has_file(const std::string& id) const;
    // Throws "missing asset resource: " + id.
    const std::filesystem::path& file_path(const std::string& id) const;
    io::json::Value read_json(const std::string& id) const;
    model_spec::YamlConfig read_yaml(const std::string& id) const;

    // The tensor source of the id: the namespace view of a tensor resource with a namespace, else the
    // opened file. Asking twice returns the same object; ids naming one file share one opened source.
    std::shared_ptr<TensorSource> tensor_source(const std::string& id);

private:
    std::filesystem::path model_root_;
    std::unordered_map<std::string, std::filesystem::path> files_by_id_;
    std::unordered_map<std::string, AssetTensorResource> tensor_resources_;
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> sources_by_id_;
    // Keyed by the generic form of the file's weakly canonical path.
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> sources_by_path_;
};

}  // namespace engine::assets
