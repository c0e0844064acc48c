// A model's resources from its path and its family's contract: the named files and tensor sources of
// the contract source that fits the model, registered in an AssetRegistry for loading, or listed
// without being registered or opened for an inspection. Runs on the loading thread; the only state it
// touches is that thread's contract-resolution context. Failures are exceptions with one-line messages,
// wrapped as "failed to load model resources using <label> source '<format>': ..." while the registry
// is filled and "failed to discover model resources using <label> source '<format>': ..." while listing;
// nothing is registered partially for the caller.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/asset_registry.h"
#include "engine/io/json_value.h"
#include "engine/model_spec/model_source_selection.h"
#include "engine/runtime/task_records.h"

namespace engine::model_spec {

// Opens a resolution scope for the model path (keeping the thread's contract override), resolves the
// family's contract with resolve_model_spec_path and loads its resources.
assets::AssetRegistry load_model_assets(const std::filesystem::path& model_path, const std::string& family);

// A registry rooted at the selected source's model root holding every "files" entry (each must exist:
// "missing model package file '<id>': <path>"), every existing "optional_files" entry, and every
// "tensors" entry as a tensor resource ("missing model tensor source '<id>': <path>").
assets::AssetRegistry load_model_resources(const std::filesystem::path& model_path,
                                           const std::filesystem::path& contract_path);

// Whether to include entries whose file does not exist.
enum class MissingResources { include, leave_out };

// {id, weakly canonical path} of every member of a resource group in member order; an absent or null
// member gives none.
std::vector<runtime::DiscoveredAsset> build_resource_list(const ModelSourceRoots& roots, const io::json::Value* member,
                                                          MissingResources missing);

enum class ModelResourceGroup { files, tensors };

// files: "files" (missing ones included) then the existing "optional_files"; tensors: "tensors"
// (missing ones included).
std::vector<runtime::DiscoveredAsset> collect_model_resources(const std::filesystem::path& model_path,
                                                              const std::filesystem::path& contract_path,
                                                              ModelResourceGroup group);
std::vector<runtime::DiscoveredAsset> discover_model_resources(const std::filesystem::path& model_path,
                                                               const std::filesystem::path& contract_path,
                                                               ModelResourceGroup group);

}  // namespace engine::model_spec
