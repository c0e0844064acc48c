// The operators this build adds to ggml, and their names.
//
// ggml is taken as a package, so the added operators are custom-operation nodes (GGML_OP_CUSTOM)
// whose CPU computation lives in this folder; ggml's own name lookup therefore prints "CUSTOM" for
// them. added_op_name tells them apart again for messages and graph dumps. IM2COL_FAST_1D, COL2IM_1D,
// the int8 product's two steps (INT8_QUANTIZE, INT8_MUL_MAT), FSMN_MEMORY, PACKED_ATTENTION, LAYER_NORM,
// DIRECT_CONV_1D and GELU_ERF_FAST have constructors; the other four are named for completeness and nothing creates
// them.
#pragma once

#include <optional>

struct ggml_tensor;

namespace engine::ggml_ext {

enum class AddedOp {
    mul_mat_pack4,
    im2col_fast_1d,
    col2im_1d,
    sage_attn2,
    sage_attn2_i8,
    convrot_linear,
    int8_quantize,
    int8_mul_mat,
    fsmn_memory,
    packed_attention,
    layer_norm,
    direct_conv_1d,
    gelu_erf_fast,
};

// "MUL_MAT_PACK4", "IM2COL_FAST_1D", "COL2IM_1D", "SAGE_ATTN2", "SAGE_ATTN2_I8", "CONVROT_LINEAR",
// "INT8_QUANTIZE", "INT8_MUL_MAT", "FSMN_MEMORY", "PACKED_ATTENTION", "LAYER_NORM", "DIRECT_CONV_1D",
// "GELU_ERF_FAST".
const char* added_op_name(AddedOp op);
// The graph-dump symbol, for example "im2col(x)".
const char* added_op_symbol(AddedOp op);
// The added operator a node computes, or nothing for ggml's own operators.
std::optional<AddedOp> added_op_of(const ggml_tensor* node);
// The added operator's name for an added node, else ggml's own operation description.
const char* node_op_name(const ggml_tensor* node);

}  // namespace engine::ggml_ext
