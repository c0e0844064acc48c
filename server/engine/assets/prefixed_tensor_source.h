// A view of one namespace of a packed file: the tensors whose full name is "<prefix>/<local name>",
// shown under their local names and forwarded to the underlying source under their full names. Views
// share the source they wrap; `release` through a view releases it for every holder.
#pragma once

#include <memory>
#include <string_view>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// An empty prefix returns `source` itself. Otherwise the prefix is normalised (backslashes become
// "/", leading and trailing "/" removed) and must name at least one tensor. Throws "prefixed tensor
// source requires a source", "packed tensor source prefix is empty" or "packed GGUF namespace does not
// exist: <prefix>".
std::shared_ptr<TensorSource> make_prefixed_tensor_source(std::shared_ptr<TensorSource> source,
                                                          std::string_view prefix);

}  // namespace engine::assets
