// The memory block of an FSMN layer: a depthwise filter over time, centred on each step and zero outside
// the sequence, added to its input.
//
//   out[t][ch] = v[t][ch] + sum over i of taps[i][ch] * v[t + i - (K - 1) / 2][ch], v = 0 outside [0, T)
//
// Shapes are logical (outermost first). The builder keeps no state and throws std::runtime_error.
#pragma once

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

// values [T, C] F32, rows of contiguous floats (a column block of a wider matrix is read in place);
// taps [K, C] F32, K odd, row i holding tap i of every channel. Returns [T, C] F32.
//
// On the CPU one fused node filters and adds in a pass over the values (ggml-ext/fsmn_memory.h);
// elsewhere ggml pads the values, transposes them to channel rows, runs its per-channel convolution and
// adds. Throws the "values" and "taps" rank and shape messages, "FSMN memory values and taps must be F32"
// and "FSMN memory needs an odd number of taps".
struct FsmnMemoryModule {
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& values, const LogicalTensor& taps);
};

}  // namespace engine::modules
