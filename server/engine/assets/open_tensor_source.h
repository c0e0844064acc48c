// The one factory that turns a model file's path into a tensor source, choosing the reader by the
// file name alone (never by content): "*.safetensors.index.json" opens a sharded safetensors model,
// ".gguf" a GGUF file, ".safetensors" a single safetensors file; names compare in any letter case.
// Every call opens a new source; caching is the asset registry's business.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// Throws "unsupported tensor source format: <path>" for any other name; opening failures of the
// chosen reader pass through unchanged.
std::shared_ptr<TensorSource> open_tensor_source(const std::filesystem::path& path);

}  // namespace engine::assets
