/*
 * Turns a model path and a contract path into resources, either registered for loading or listed
 * for inspection. Both routes begin with select_model_source, which supplies the chosen source and
 * its resolved roots; each entry's reference is then resolved against those roots. Loading checks
 * that required files exist before registering them, whereas listing keeps missing required
 * entries so that a caller can report them. Errors after the selection are rethrown with the
 * source's label and format.
 */
#include "engine/model_spec/model_resources.h"

#include <stdexcept>

#include "engine/model_spec/model_spec_context.h"
#include "engine/model_spec/model_spec_search.h"

namespace engine::model_spec {
namespace fs = std::filesystem;
namespace {

// The members of an optional resource group; none for an absent or null member.
const io::json::Object* resource_group(const io::json::Value& source, std::string_view name) {
    const io::json::Value* member = source.find(name);
    if (member == nullptr || member->is_null()) {
        return nullptr;
    }
    return &member->as_object();
}

// Required files and tensor sources throw as soon as one is missing, naming its id, while a
// missing optional file is passed over. Entries of the two file groups must be plain reference
// texts; only tensors may use the object form with a prefix.
void register_resources(const SelectedModelSource& selected, assets::AssetRegistry& registry) {
    if (const io::json::Object* files = resource_group(selected.source, "files")) {
        for (const auto& [id, value] : *files) {
            const fs::path path = resolve_resource_reference(selected.roots, value.as_string());
            if (!fs::is_regular_file(path)) {
                throw std::runtime_error("missing model package file '" + id + "': " + path.string());
            }
            registry.add_file(id, path);
        }
    }
    if (const io::json::Object* optional_files = resource_group(selected.source, "optional_files")) {
        for (const auto& [id, value] : *optional_files) {
            const fs::path path = resolve_resource_reference(selected.roots, value.as_string());
            if (fs::is_regular_file(path)) {
                registry.add_file(id, path);
            }
        }
    }
    if (const io::json::Object* tensors = resource_group(selected.source, "tensors")) {
        for (const auto& [id, entry] : *tensors) {
            const TensorResourceLocation location = make_tensor_resource(selected.roots, entry);
            if (!fs::is_regular_file(location.path)) {
                throw std::runtime_error("missing model tensor source '" + id + "': " + location.path.string());
            }
            registry.add_tensor_resource(id, location.path, location.tensor_namespace);
        }
    }
}

}  // namespace

assets::AssetRegistry load_model_assets(const fs::path& model_path, const std::string& family) {
    // The scope has to stay alive until the load returns, since its destructor restores the
    // previous context. The current override is passed by value, so it is copied before the
    // constructor replaces the context's fields.
    const ModelSpecResolutionScope scope(model_spec_context().spec_override, model_path);
    const fs::path contract_path = resolve_model_spec_path(family);
    return load_model_resources(model_path, contract_path);
}

assets::AssetRegistry load_model_resources(const fs::path& model_path, const fs::path& contract_path) {
    // Selection stays outside the try block because it words its own failures; inside, they would
    // be wrapped a second time.
    const SelectedModelSource selected = select_model_source(model_path, contract_path);
    try {
        // The registry is local until it is returned, so a throw halfway through registration
        // discards everything added so far.
        assets::AssetRegistry registry(selected.model_root);
        register_resources(selected, registry);
        return registry;
    } catch (const std::exception& failure) {
        throw std::runtime_error("failed to load model resources using " + selected.label + " source '" +
                                 selected.format + "': " + failure.what());
    }
}

// Reads entries through make_tensor_resource, which accepts both reference texts and objects, so
// one function serves files and tensors alike. Any prefix is dropped, as only the path is listed.
std::vector<runtime::DiscoveredAsset> build_resource_list(const ModelSourceRoots& roots, const io::json::Value* member,
                                                          MissingResources missing) {
    std::vector<runtime::DiscoveredAsset> assets;
    if (member == nullptr || member->is_null()) {
        return assets;
    }
    for (const auto& [id, entry] : member->as_object()) {
        // weakly_canonical accepts paths whose tail doesn't exist, which is what lets missing
        // entries be listed at all.
        const fs::path path = fs::weakly_canonical(make_tensor_resource(roots, entry).path);
        if (missing == MissingResources::include || fs::is_regular_file(path)) {
            assets.push_back({id, path});
        }
    }
    return assets;
}

std::vector<runtime::DiscoveredAsset> collect_model_resources(const fs::path& model_path, const fs::path& contract_path,
                                                              ModelResourceGroup group) {
    const SelectedModelSource selected = select_model_source(model_path, contract_path);
    try {
        if (group == ModelResourceGroup::tensors) {
            return build_resource_list(selected.roots, selected.source.find("tensors"), MissingResources::include);
        }
        // Required files go in first, even when missing, and optional files follow only if they
        // exist. With "config" missing, "vocab" present and an optional "extra" missing, the
        // result is "config", "vocab" in their member order.
        std::vector<runtime::DiscoveredAsset> assets =
            build_resource_list(selected.roots, selected.source.find("files"), MissingResources::include);
        for (runtime::DiscoveredAsset& asset :
             build_resource_list(selected.roots, selected.source.find("optional_files"), MissingResources::leave_out)) {
            assets.push_back(std::move(asset));
        }
        return assets;
    } catch (const std::exception& failure) {
        throw std::runtime_error("failed to discover model resources using " + selected.label + " source '" +
                                 selected.format + "': " + failure.what());
    }
}

std::vector<runtime::DiscoveredAsset> discover_model_resources(const fs::path& model_path,
                                                               const fs::path& contract_path,
                                                               ModelResourceGroup group) {
    return collect_model_resources(model_path, contract_path, group);
}

}  // namespace engine::model_spec
