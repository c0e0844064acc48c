/*
 * Checks that the table of added operators agrees with the nodes their constructors build and with
 * the CPU level cap. The first test builds one small node per constructor form and asks the table
 * to identify it; these graphs are never computed, so only shapes, sources and operator tags
 * matter. The second test builds no nodes: it lowers the level cap step by step and compares the
 * enabled state and chosen level with the levels listed in each row. Both walk the same operator
 * list, so a new operator also needs a node case here.
 */
#include "ggml-ext/added_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ggml-ext/cached_attention.h"
#include "ggml-ext/col2im_1d.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/conv_1d_fast.h"
#include "ggml-ext/elu.h"
#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/fsmn_memory.h"
#include "ggml-ext/gelu.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/layer_norm.h"
#include "ggml-ext/packed_attention.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

// Relies on the enumerators running from 0 without gaps and on `count` staying last; an operator
// placed after `count` would be left out of both tests.
const std::vector<AddedOp> kEveryOp = [] {
    std::vector<AddedOp> ops;
    for (int op = 0; op < static_cast<int>(AddedOp::count); ++op) {
        ops.push_back(static_cast<AddedOp>(op));
    }
    return ops;
}();

// `make` is a function rather than a finished node because the context exists only once the test
// has its graph, and because a constructor must not run for an operator that is disabled on this
// CPU.
struct NodeCase {
    AddedOp op;
    std::string label;
    std::function<ggml_tensor*(ggml_context*)> make;
};

// Every form of every constructor, so that a node its row does not recognise (profiles then print
// "CUSTOM" and the worker rule counts it as elements) fails here.
std::vector<NodeCase> node_cases() {
    // The number of dimensions follows from the list's length. The lambdas below capture this
    // helper by value, since they are called after node_cases() has returned.
    const auto f32 = [](ggml_context* ctx, std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    };
    return {
        {AddedOp::im2col_fast_1d, "column expansion",
         [=](ggml_context* ctx) {
             return ggml_im2col_fast_1d(ctx, f32(ctx, {3, 2, 4}), f32(ctx, {8, 2, 1}), 1, 0, 1);
         }},
        {AddedOp::im2col_fast_1d, "column expansion over a history",
         [=](ggml_context* ctx) {
             return ggml_im2col_fast_1d_history(ctx, f32(ctx, {3, 2, 4}), f32(ctx, {2, 2, 1}), f32(ctx, {8, 2, 1}), 1);
         }},
        {AddedOp::col2im_1d, "overlap-add",
         [=](ggml_context* ctx) {
             return ggml_ext::ggml_col2im_1d(ctx, f32(ctx, {8, 3}), 2, 2, 1);
         }},
        {AddedOp::col2im_1d, "overlap-add of a stream chunk",
         [=](ggml_context* ctx) {
             return ggml_col2im_1d_stream(ctx, f32(ctx, {8, 3}), f32(ctx, {2, 2}), nullptr, 2, 2);
         }},
        {AddedOp::int8_mul_mat, "int8 product",
         [=](ggml_context* ctx) {
             ggml_tensor* packed =
                 ggml_new_tensor_2d(ctx, GGML_TYPE_I8, int8_packed_tile_bytes(64), int8_packed_tiles(16));
             return ggml_int8_mul_mat(ctx, packed, 16, f32(ctx, {64, 4}));
         }},
        {AddedOp::int8_quantize, "its quantization",
         [=](ggml_context* ctx) {
             ggml_tensor* packed =
                 ggml_new_tensor_2d(ctx, GGML_TYPE_I8, int8_packed_tile_bytes(64), int8_packed_tiles(16));
             // The product node takes its quantized input as a second source, so this case reaches
             // the quantization node through the product.
             return ggml_int8_mul_mat(ctx, packed, 16, f32(ctx, {64, 4}))->src[1];
         }},
        {AddedOp::fsmn_memory, "FSMN memory",
         [=](ggml_context* ctx) {
             return ggml_fsmn_memory(ctx, f32(ctx, {8, 5}), f32(ctx, {8, 3}));
         }},
        {AddedOp::packed_attention, "packed attention",
         [=](ggml_context* ctx) {
             // Three projections of 128 columns lie side by side in each of 5 rows; 2 heads give a
             // head width of 128 / 2 = 64, which meets the kernels' multiple-of-64 rule, and 0.125
             // is 1 / sqrt(64).
             return ggml_packed_attention(ctx, f32(ctx, {3 * 128, 5}), 2, 0.125f);
         }},
        {AddedOp::layer_norm, "layer norm",
         [=](ggml_context* ctx) {
             return ggml_layer_norm(ctx, f32(ctx, {8, 5}), f32(ctx, {8}), f32(ctx, {8}), 1e-5f);
         }},
        {AddedOp::elu_fast, "ELU",
         [=](ggml_context* ctx) {
             return ggml_elu_fast(ctx, f32(ctx, {8, 5}));
         }},
        // A packed kernel of 16 output channels, 2 input channels and 3 taps.
        {AddedOp::direct_conv_1d, "direct convolution",
         [=](ggml_context* ctx) {
             return ggml_conv_1d_direct(ctx, f32(ctx, {16 * 2 * 3, 1}), 16, 3, f32(ctx, {8, 2}), nullptr, nullptr, 1, 0,
                                        1);
         }},
        {AddedOp::direct_conv_1d, "direct transposed convolution",
         [=](ggml_context* ctx) {
             return ggml_conv_transpose_1d_direct(ctx, f32(ctx, {16 * 2 * 3, 1}), 16, 3, f32(ctx, {8, 2}), nullptr, 2,
                                                  0);
         }},
        {AddedOp::direct_conv_1d, "direct transposed convolution of a stream chunk",
         [=](ggml_context* ctx) {
             // The carried tensor holds 1 sample for each of 16 output channels: 3 taps advancing
             // by 2 overlap the next chunk by 3 - 2 = 1.
             return ggml_conv_transpose_1d_direct_stream(ctx, f32(ctx, {16 * 2 * 3, 1}), 16, 3, f32(ctx, {8, 2}),
                                                         f32(ctx, {1, 16}), nullptr, 2);
         }},
        {AddedOp::gelu_erf_fast, "GELU",
         [=](ggml_context* ctx) {
             return ggml_gelu_erf_fast(ctx, f32(ctx, {8, 5}));
         }},
        {AddedOp::cached_attention, "attention over a cache and appended rows",
         [=](ggml_context* ctx) {
             // The cache has room for 8 rows but only 6 are attended, so with 3 appended rows the
             // mask is 6 + 3 = 9 keys wide for 3 queries.
             const AttentionKeyRows cached{f32(ctx, {16, 2, 8}), f32(ctx, {16, 2, 8}), 6};
             const AttentionKeyRows appended{f32(ctx, {16, 2, 3}), f32(ctx, {16, 2, 3}), 3};
             return ggml_cached_attention(ctx, f32(ctx, {16, 2, 3}), cached, appended, f32(ctx, {9, 3}), 0.25f);
         }},
        {AddedOp::f32_mul_mat, "F32 product over a packed matrix",
         [=](ggml_context* ctx) {
             // 20 output rows do not fill whole tiles of 16, so the packed matrix takes 2 tiles,
             // each of 16 * 8 floats.
             return ggml_f32_mul_mat(ctx, f32(ctx, {16 * 8, 2}), 20, f32(ctx, {8, 3}), f32(ctx, {20}));
         }},
    };
}

TEST(AddedOps, every_node_is_recognised_by_its_row_and_named_after_it) {
    std::set<AddedOp> seen;
    for (const NodeCase& c : node_cases()) {
        if (!added_op_enabled(c.op)) {
            std::cout << "[ SKIPPED  ] " << c.label << ": no form of it runs on this CPU\n";
            // Counted as seen even though nothing was built, so that the size check after the loop
            // measures the coverage of the case list and not the abilities of the CPU.
            seen.insert(c.op);
            continue;
        }
        test::OpGraph graph;
        const ggml_tensor* node = c.make(graph.ctx());
        EXPECT_EQ(added_op_of(node), c.op) << c.label;
        EXPECT_STREQ(node_op_name(node), added_op_name(c.op)) << c.label;
        seen.insert(c.op);
    }
    // Several forms of one operator collapse into one set entry, so the sizes match only if each
    // operator has at least one case.
    EXPECT_EQ(seen.size(), std::size(kEveryOp)) << "a constructor of every operator is tried";
    std::set<std::string> names;
    for (const AddedOp op : kEveryOp) {
        // Looking up a row by operator must return that operator's own row; a row out of
        // enumerator order would fail here.
        EXPECT_EQ(added_op_row(op).op, op);
        EXPECT_TRUE(names.insert(added_op_name(op)).second) << added_op_name(op) << " names two operators";
    }
    // The checks above compare names only with the table itself; this literal pins one spelling
    // independently.
    EXPECT_STREQ(added_op_name(AddedOp::elu_fast), "ELU_FAST");
}

// The scalar cap turns off every operator that has levels, so that the builders use ggml's own
// operators (layer norm, FSMN memory and ELU included); plain code without levels stays. Above it, an
// operator with a baseline form runs whatever the CPU, and one with vector forms only runs when the CPU
// has one of them within the cap.
TEST(AddedOps, the_level_cap_decides_which_operators_the_builders_use) {
    for (const AddedOp op : kEveryOp) {
        const AddedOpRow& row = added_op_row(op);
        {
            // The inner braces end this cap before the loop below sets its own.
            const test::ScopedLevelCap scalar(CpuLevel::scalar);
            EXPECT_EQ(added_op_enabled(op), row.levels.empty()) << row.name;
            // The level reads scalar even for an operator that is switched off, so the level alone
            // does not tell whether an operator runs.
            EXPECT_EQ(added_op_level(op), CpuLevel::scalar) << row.name;
        }
        for (const CpuLevel cap : {CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
            const test::ScopedLevelCap capped(cap);
            SCOPED_TRACE(std::string(row.name) + " under " + cpu_level_name(cap));
            const CpuLevel level = added_op_level(op);
            // Needs the CpuLevel enumerators to be declared in ascending order.
            EXPECT_LE(level, cap);
            if (row.levels.empty() || row.levels.contains(CpuLevel::scalar)) {
                EXPECT_TRUE(added_op_enabled(op));
            } else {
                // For an operator with vector forms only, scalar means that no form fits: one
                // listing just avx512 reports scalar under the avx2 cap and must be disabled.
                EXPECT_EQ(added_op_enabled(op), level != CpuLevel::scalar);
            }
        }
    }
}

}  // namespace
}  // namespace engine::ggml_ext
