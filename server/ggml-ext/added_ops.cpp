// The operator table, and what is read from it.
#include "ggml-ext/added_ops.h"

#include <cstddef>
#include <iterator>

#include "ggml-ext/cached_attention.h"
#include "ggml-ext/col2im_1d.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/conv_1d_fast.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/elu.h"
#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/fsmn_memory.h"
#include "ggml-ext/gelu.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/layer_norm.h"
#include "ggml-ext/packed_attention.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

double output_elements(const ggml_tensor* node) {
    return static_cast<double>(ggml_nelements(node));
}

// out [c, n] with src[1] the taps [c, K]: K multiply-adds per output.
double fsmn_memory_flops(const ggml_tensor* node) {
    return 2.0 * static_cast<double>(node->src[1]->ne[1]) * output_elements(node);
}

// out [c, n]: the scores (n x n per head, d deep) and the weighted sum of values, n multiply-adds per
// output each.
double packed_attention_flops(const ggml_tensor* node) {
    return 4.0 * static_cast<double>(node->ne[1]) * output_elements(node);
}

constexpr CpuLevels kPlainCode{};
constexpr CpuLevels kInt8Levels{CpuLevel::avx512, CpuLevel::avx_vnni, CpuLevel::avx2};
// The cached attention's plain loops run only in nodes made at the scalar level on purpose (its tests): on
// a CPU without AVX2 the graph builders keep ggml's own composition.
constexpr CpuLevels kAttentionLevels{CpuLevel::avx512, CpuLevel::avx2};
// The direct convolution's plain loops run at the scalar level, but only a vector form is worth packing
// kernels for (conv_1d_direct.h); the F32 product runs on its blocks.
constexpr CpuLevels kDirectConvLevels{CpuLevel::avx512, CpuLevel::avx2};

// One row per operator, in the order of AddedOp.
constexpr AddedOpRow kAddedOps[] = {
    {AddedOp::im2col_fast_1d,
     "IM2COL_FAST_1D",
     "im2col(x)",
     {detail::im2col_fast_1d_compute},
     output_elements,
     kPlainCode,
     false},
    {AddedOp::col2im_1d,
     "COL2IM_1D",
     "col2im_1d(x)",
     {detail::col2im_1d_compute, detail::col2im_1d_stream_compute},
     output_elements,
     kPlainCode,
     false},
    {AddedOp::int8_quantize,
     "INT8_QUANTIZE",
     "q8(x)",
     {detail::int8_quantize_compute},
     output_elements,
     kInt8Levels,
     false},
    {AddedOp::int8_mul_mat,
     "INT8_MUL_MAT",
     "W_i8*q8(x)",
     {detail::int8_mul_mat_compute},
     int8_mul_mat_flops,
     kInt8Levels,
     false,
     true},
    {AddedOp::fsmn_memory,
     "FSMN_MEMORY",
     "v+dwconv(v)",
     {detail::fsmn_memory_compute},
     fsmn_memory_flops,
     detail::kVectorLoopLevels,
     true},
    {AddedOp::packed_attention,
     "PACKED_ATTENTION",
     "attn(qkv)",
     {detail::packed_attention_compute},
     packed_attention_flops,
     kAttentionLevels,
     true},
    {AddedOp::layer_norm,
     "LAYER_NORM",
     "norm(x)*w+b",
     {detail::layer_norm_compute},
     output_elements,
     detail::kVectorLoopLevels,
     true},
    {AddedOp::elu_fast,
     "ELU_FAST",
     "elu(x)",
     {detail::elu_fast_compute},
     output_elements,
     detail::kVectorLoopLevels,
     true},
    {AddedOp::direct_conv_1d,
     "DIRECT_CONV_1D",
     "conv_1d(w, x)",
     {detail::direct_conv_compute},
     conv_1d_direct_flops,
     kDirectConvLevels,
     true},
    {AddedOp::gelu_erf_fast,
     "GELU_ERF_FAST",
     "gelu(x)",
     {detail::gelu_erf_fast_compute},
     output_elements,
     detail::kVectorLoopLevels,
     true},
    {AddedOp::cached_attention,
     "CACHED_ATTENTION",
     "attn(q, k, v)",
     {detail::cached_attention_compute},
     cached_attention_flops,
     kAttentionLevels,
     true},
    {AddedOp::f32_mul_mat,
     "F32_MUL_MAT",
     "W_f32*x",
     {detail::f32_mul_mat_compute},
     f32_mul_mat_flops,
     kDirectConvLevels,
     true,
     true},
};

constexpr bool rows_follow_the_enumeration() {
    for (size_t i = 0; i < std::size(kAddedOps); ++i) {
        if (static_cast<size_t>(kAddedOps[i].op) != i) {
            return false;
        }
    }
    return static_cast<size_t>(AddedOp::count) == std::size(kAddedOps);
}
static_assert(rows_follow_the_enumeration(), "every AddedOp has its row, at its own position");

}  // namespace

const AddedOpRow& added_op_row(AddedOp op) {
    return kAddedOps[static_cast<size_t>(op)];
}

std::optional<AddedOp> added_op_of(const ggml_tensor* node) {
    const ggml_custom_op_t function = detail::custom_function_of(node);
    if (function == nullptr) {
        return std::nullopt;
    }
    for (const AddedOpRow& row : kAddedOps) {
        for (const ggml_custom_op_t compute : row.compute) {
            if (compute == function) {
                return row.op;
            }
        }
    }
    return std::nullopt;
}

const char* added_op_name(AddedOp op) {
    return added_op_row(op).name;
}

const char* added_op_symbol(AddedOp op) {
    return added_op_row(op).symbol;
}

const char* node_op_name(const ggml_tensor* node) {
    if (const auto op = added_op_of(node)) {
        return added_op_name(*op);
    }
    return ggml_op_desc(node);
}

CpuLevel added_op_level(AddedOp op) {
    const AddedOpRow& row = added_op_row(op);
    return choose_cpu_level(row.levels, row.float_kernel);
}

bool added_op_enabled(AddedOp op) {
    const AddedOpRow& row = added_op_row(op);
    if (row.levels.empty()) {
        return true;
    }
    if (cpu_level_cap() == CpuLevel::scalar) {
        return false;
    }
    return added_op_level(op) != CpuLevel::scalar || row.levels.contains(CpuLevel::scalar);
}

}  // namespace engine::ggml_ext
