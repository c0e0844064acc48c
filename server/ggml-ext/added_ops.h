// The operators this build adds to ggml, in one table that every consumer reads.
//
// ggml is taken as a package, so the added operators are custom-operation nodes (GGML_OP_CUSTOM)
// whose CPU computation lives in this folder; ggml's own name lookup therefore prints "CUSTOM" for
// them. Each operator is one row of the table in added_ops.cpp: its name and graph-dump symbol, the
// compute functions its nodes are made with (which is how a node is recognised), its arithmetic (which
// the worker rule weighs against barriers) and the CPU levels it has forms of (which decide whether
// the graph builders of engine/modules may use it now). Adding an operator is an enumerator here, a row
// there, and its own files.
#pragma once

#include <array>
#include <optional>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

enum class AddedOp {
    im2col_fast_1d,
    col2im_1d,
    int8_quantize,
    int8_mul_mat,
    fsmn_memory,
    packed_attention,
    layer_norm,
    elu_fast,
    direct_conv_1d,
    gelu_erf_fast,
    cached_attention,
    f32_mul_mat,
    count,  // not an operator: how many there are
};

struct AddedOpRow {
    AddedOp op;
    // As ggml would print an operation of its own: "LAYER_NORM".
    const char* name;
    // The graph-dump symbol: "norm(x)*w+b".
    const char* symbol;
    // The CPU functions its constructors pass to ggml_custom_4d (a second one for another form, else null).
    std::array<ggml_custom_op_t, 2> compute;
    // Floating-point operations a node of it stands for: multiply-adds counted twice for products and
    // filters, output elements for everything else (the rule of compute_workers.h).
    double (*flops)(const ggml_tensor* node);
    // The levels it has a form of; empty for plain code that runs on every CPU at every cap.
    CpuLevels levels;
    // At the avx512 level it needs AVX-512 F alone, not the int8 product's VNNI, BW and VL.
    bool float_kernel;
    // A matrix product whose weights (src0, as for ggml's own product) every node streams once, however
    // few its columns: the worker rule weighs that stream as well as the arithmetic.
    bool streams_weights = false;
};

const AddedOpRow& added_op_row(AddedOp op);

// The added operator a node computes, or nothing for ggml's own operators.
std::optional<AddedOp> added_op_of(const ggml_tensor* node);

// "IM2COL_FAST_1D", "COL2IM_1D", "INT8_QUANTIZE", "INT8_MUL_MAT", "FSMN_MEMORY", "PACKED_ATTENTION",
// "LAYER_NORM", "ELU_FAST", "DIRECT_CONV_1D", "GELU_ERF_FAST", "CACHED_ATTENTION", "F32_MUL_MAT".
const char* added_op_name(AddedOp op);
// The graph-dump symbol, for example "im2col(x)".
const char* added_op_symbol(AddedOp op);
// The added operator's name for an added node, else ggml's own operation description.
const char* node_op_name(const ggml_tensor* node);

// The level a node of `op` built now runs: the widest of its levels up to the cap that the CPU runs,
// scalar when none (and for an operator without levels).
CpuLevel added_op_level(AddedOp op);
// Whether graph builders use `op` now, rather than ggml's own operators: always for an operator without
// levels; for the others never under the scalar cap, and otherwise when the CPU runs one of its vector
// levels or it has a baseline form.
bool added_op_enabled(AddedOp op);

}  // namespace engine::ggml_ext
