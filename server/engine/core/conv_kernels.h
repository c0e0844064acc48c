// Convolution kernels of the 1-D convolution modules, declared in a weight store.
//
// On the CPU a 1-D convolution or transposed convolution runs fastest as a direct convolution over a
// kernel packed in groups of output channels (ggml-ext/conv_1d_direct.h). Families declare their kernels
// here so that the choice is made once: on a CPU store, when a vector form of the direct convolution runs
// within the level cap, the packed copy is produced during the store's upload in place of the stored
// kernel (one host copy at a time), and Conv1dModule and ConvTranspose1dModule recognise it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/tensor_shape.h"
#include "ggml-ext/conv_1d_direct.h"

namespace engine::core {

// Declares `name` with `dims` (a convolution's [out, in, taps] or a transposed convolution's [in, out,
// taps], as `order` says) as store.add_weight does, except that on a CPU store where the direct
// convolution runs it is packed for it: a half-precision kernel (f16 or bf16) as F16, any other as F32,
// recorded with logical shape `dims` and that type over the packed tensor. Throws as add_weight, and
// "<label> convolution kernel <name> must be [out, in, taps]" (or "[in, out, taps]") for another rank and
// "<label> convolution kernel <name> is too large" when the packed size would not fit 64 bits.
modules::LogicalTensor add_conv_kernel(BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                                       assets::TensorStorageType type, const std::vector<int64_t>& dims,
                                       ggml_ext::ConvKernelOrder order);

}  // namespace engine::core
