// A source that presents tensors of several other sources under names of its own: every name it
// offers routes to one child and that tensor's name inside the child. Children are shared. Messages
// of a child name the child's tensor, not the composite name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

struct CompositeTensorRoute {
    uint64_t child_index = 0;  // into the children list
    std::string child_name;
};

// `path` is what the composite reports as its own. Children must not be null ("composite tensor source
// requires non-null children") and every route must name one ("composite tensor route names no
// child: <name>").
std::shared_ptr<TensorSource> make_composite_tensor_source(
    std::filesystem::path path, std::vector<std::shared_ptr<TensorSource>> children,
    std::unordered_map<std::string, CompositeTensorRoute> routes);

}  // namespace engine::assets
