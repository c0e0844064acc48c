// Names of the added operators and recognition of their nodes.
#include "ggml-ext/added_ops.h"

#include <ggml.h>

#include "ggml-ext/col2im_1d.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/conv_1d_fast.h"
#include "ggml-ext/fsmn_memory.h"
#include "ggml-ext/gelu.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/layer_norm.h"
#include "ggml-ext/packed_attention.h"

namespace engine::ggml_ext {

const char* added_op_name(AddedOp op) {
    switch (op) {
        case AddedOp::mul_mat_pack4:
            return "MUL_MAT_PACK4";
        case AddedOp::im2col_fast_1d:
            return "IM2COL_FAST_1D";
        case AddedOp::col2im_1d:
            return "COL2IM_1D";
        case AddedOp::sage_attn2:
            return "SAGE_ATTN2";
        case AddedOp::sage_attn2_i8:
            return "SAGE_ATTN2_I8";
        case AddedOp::convrot_linear:
            return "CONVROT_LINEAR";
        case AddedOp::int8_quantize:
            return "INT8_QUANTIZE";
        case AddedOp::int8_mul_mat:
            return "INT8_MUL_MAT";
        case AddedOp::fsmn_memory:
            return "FSMN_MEMORY";
        case AddedOp::packed_attention:
            return "PACKED_ATTENTION";
        case AddedOp::layer_norm:
            return "LAYER_NORM";
        case AddedOp::direct_conv_1d:
            return "DIRECT_CONV_1D";
        case AddedOp::gelu_erf_fast:
            return "GELU_ERF_FAST";
    }
    return "UNKNOWN";
}

const char* added_op_symbol(AddedOp op) {
    switch (op) {
        case AddedOp::mul_mat_pack4:
            return "X*Y";
        case AddedOp::im2col_fast_1d:
            return "im2col(x)";
        case AddedOp::col2im_1d:
            return "col2im_1d(x)";
        case AddedOp::sage_attn2:
            return "sage_attn2(q, k, v)";
        case AddedOp::sage_attn2_i8:
            return "sage_attn2_i8(q_i8, k_i8, v, q_scale, k_scale)";
        case AddedOp::convrot_linear:
            return "convrot_linear(weight_i8, input, weight_scale, bias)";
        case AddedOp::int8_quantize:
            return "q8(x)";
        case AddedOp::int8_mul_mat:
            return "W_i8*q8(x)";
        case AddedOp::fsmn_memory:
            return "v+dwconv(v)";
        case AddedOp::packed_attention:
            return "attn(qkv)";
        case AddedOp::layer_norm:
            return "norm(x)*w+b";
        case AddedOp::direct_conv_1d:
            return "conv_1d(w, x)";
        case AddedOp::gelu_erf_fast:
            return "gelu(x)";
    }
    return "?";
}

std::optional<AddedOp> added_op_of(const ggml_tensor* node) {
    if (is_im2col_fast_1d_node(node)) {
        return AddedOp::im2col_fast_1d;
    }
    if (is_col2im_1d_node(node)) {
        return AddedOp::col2im_1d;
    }
    if (is_int8_quantize_node(node)) {
        return AddedOp::int8_quantize;
    }
    if (is_int8_mul_mat_node(node)) {
        return AddedOp::int8_mul_mat;
    }
    if (is_fsmn_memory_node(node)) {
        return AddedOp::fsmn_memory;
    }
    if (is_packed_attention_node(node)) {
        return AddedOp::packed_attention;
    }
    if (is_layer_norm_node(node)) {
        return AddedOp::layer_norm;
    }
    if (is_conv_1d_direct_node(node)) {
        return AddedOp::direct_conv_1d;
    }
    if (is_gelu_erf_fast_node(node)) {
        return AddedOp::gelu_erf_fast;
    }
    return std::nullopt;
}

const char* node_op_name(const ggml_tensor* node) {
    if (const auto op = added_op_of(node)) {
        return added_op_name(*op);
    }
    return ggml_op_desc(node);
}

}  // namespace engine::ggml_ext
