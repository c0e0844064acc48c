// The frame of an elementwise F32 operator of this folder (ELU, GELU): a node of its input's shape that
// records the level it was built at in its one parameter word, and the even split of its elements over
// the backend's threads. Internal to server/ggml-ext.
#pragma once

#include <cstdint>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext::detail {

// a: contiguous F32 tensor of any shape -> a node of the same shape computed by `compute` at `level`.
ggml_tensor* new_elementwise_node(ggml_context* ctx, ggml_tensor* a, ggml_custom_op_t compute, CpuLevel level);

// The level a node made by new_elementwise_node was built at.
CpuLevel elementwise_level(const ggml_tensor* node);

// Elements [first, end) of thread ith of nth: an even share in whole cache lines, so that no two threads
// write the same line; empty for the threads left over.
struct ElementShare {
    int64_t first = 0;
    int64_t end = 0;
};
ElementShare element_share(int64_t count, int ith, int nth);

}  // namespace engine::ggml_ext::detail
