// Weights computed or relabelled on the host, declared in a weight store so that they reach the backend
// in the same single upload as the weights its sources write: a checkpoint tensor under a new logical
// shape, host values in a requested storage type (for example convolution weights with a batch norm
// folded in), and host F32 values (folded biases, expanded kernels).
//
// The encoded host bytes wait in the store's queue and go in its one upload. Every message begins with
// the store's label. One thread fills and uploads a store; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/tensor_shape.h"

namespace engine::core {

// A checkpoint tensor of `checkpoint_dims` stored as `target` (same elements in the same order). The
// type is resolved as the store resolves weights. Throws label + " source tensor rank must be between 1
// and 4", label + " unsupported tensor reshape rank" and the source's conversion errors.
modules::LogicalTensor add_reshaped_weight_tensor(BackendWeightStore& store, assets::TensorSource& source,
                                                  const std::string& name, assets::TensorStorageType type,
                                                  const std::vector<int64_t>& checkpoint_dims,
                                                  const modules::TensorShape& target);

// Host values in the requested type: native means F32; a quantized type falls back to F32 below rank 2
// or when the row is not a whole number of blocks. Throws label + " derived tensor value count does not
// match shape" and the messages of encode_derived_tensor.
modules::LogicalTensor add_derived_weight_tensor(BackendWeightStore& store, const modules::TensorShape& shape,
                                                 assets::TensorStorageType type, std::vector<float> values);

// Host values as F32; throws label + " F32 tensor value count does not match shape".
modules::LogicalTensor add_f32_weight_tensor(BackendWeightStore& store, const modules::TensorShape& shape,
                                             std::vector<float> values);

// The byte image of `values` in `type` (F32, F16, BF16 or a quantized type without importance matrix).
// Throws label + " unsupported derived tensor storage type", " derived tensor storage type requires an
// importance matrix", " cannot quantize rank-1 derived tensor", " derived tensor row size is not
// divisible by quant block size" or " derived quantized tensor byte size mismatch".
std::vector<uint8_t> encode_derived_tensor(const BackendWeightStore& store, const modules::TensorShape& shape,
                                           ggml_type type, const std::vector<float>& values);

}  // namespace engine::core
