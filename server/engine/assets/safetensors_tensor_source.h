// The tensor source over one .safetensors file: names, dtypes and shapes come from the header kept
// in memory; tensor bytes are read in place from a read-only mapping of the file, which `release`
// drops and the next byte access makes again. Opened through open_tensor_source.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// Reads the header and maps the file; failures of either propagate.
std::shared_ptr<TensorSource> open_safetensors_tensor_source(const std::filesystem::path& path);

}  // namespace engine::assets
