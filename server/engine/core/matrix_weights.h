// Matrix weights of the projection module ([out, in], outermost first), declared in a weight store.
//
// A q8_0 matrix on the CPU is multiplied faster by the int8 product (ggml-ext/int8_mul_mat.h) than by
// ggml's q8_0 product, and an F32 one by the packed F32 product (ggml-ext/f32_mul_mat.h) than by ggml's
// F32 product, but only over weights repacked for them. Every family declares its projection matrices
// here, so the choice is made once: the repacked copy is produced during the store's upload in place of
// the stored one (one host copy at a time), and LinearModule recognises it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/tensor_shape.h"

namespace engine::core {

// Declares `name` with `dims` {out, in} as store.add_weight does, except on a CPU store: when this CPU
// runs the int8 product and the weight resolves to q8_0, the weight is an I8 tensor holding the repacked
// tiles, recorded with logical shape [out, in] and type I8; when the F32 product is in use and the
// weight resolves to f32, it is an F32 tensor of its panels (ne [16 in, panels]), recorded [out, in] F32.
// `row_blocks` > 1 says its owner later splits it into that many equal blocks of rows
// (modules::matrix_rows): it is repacked only when each block is whole tiles or panels, else stored as
// resolved. Throws as add_weight, and
// "<label> matrix weight <name> must be [out, in]" for another rank.
modules::LogicalTensor add_matrix_weight(BackendWeightStore& store, assets::TensorSource& source,
                                         const std::string& name, assets::TensorStorageType type,
                                         const std::vector<int64_t>& dims, int64_t row_blocks = 1);

}  // namespace engine::core
