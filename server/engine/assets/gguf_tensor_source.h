// The tensor source over one GGUF file. Opening reads the metadata and tensor table once with ggml's
// GGUF reader (no tensor data); tensor bytes are then read in place from a read-only mapping of the
// file, which `release` drops and the next byte access makes again. Opened through open_tensor_source.
//
// Three optional metadata keys give every tensor a logical name and an exact logical shape,
// independent of the GGUF tensor table (whose ggml sizes drop trailing ones):
//   "mellorin.tensor_names"  ARRAY of STRING, one per tensor in table order;
//   "mellorin.tensor_ranks"  ARRAY of INT32, one per tensor, each 0..4;
//   "mellorin.tensor_shapes" ARRAY of INT64, the shapes outermost first, concatenated in table order.
// The last two come together or not at all.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

inline constexpr const char* kGgufTensorNamesKey = "mellorin.tensor_names";
inline constexpr const char* kGgufTensorRanksKey = "mellorin.tensor_ranks";
inline constexpr const char* kGgufTensorShapesKey = "mellorin.tensor_shapes";

std::shared_ptr<TensorSource> open_gguf_tensor_source(const std::filesystem::path& path);

}  // namespace engine::assets
