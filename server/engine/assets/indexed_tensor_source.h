// A model whose weights are split over several safetensors files, read through its
// ".safetensors.index.json" file: one source showing the routed tensors of all shards under their own
// names, sending each request to the shard that holds the tensor. All shards are opened (and mapped)
// when the source is built. Opened through open_tensor_source.
//
// Index format: a JSON object with a member "weight_map", an object from tensor name to the shard's
// file name relative to the index file's folder. Other top-level members are ignored.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// The weight_map as tensor name -> shard name; never empty.
std::unordered_map<std::string, std::string> read_tensor_index(const std::filesystem::path& index_path);

// Shard name -> weakly canonical shard path, in ascending byte order of the names; every shard must
// exist as a regular file before any is opened.
std::map<std::string, std::filesystem::path> open_index_shards(
    const std::filesystem::path& index_folder, const std::unordered_map<std::string, std::string>& routes);

// `index_path` is kept as given (it is what `path` returns); shard names resolve against `index_folder`.
std::shared_ptr<TensorSource> open_indexed_tensor_source(const std::filesystem::path& index_path,
                                                         const std::filesystem::path& index_folder);

}  // namespace engine::assets
