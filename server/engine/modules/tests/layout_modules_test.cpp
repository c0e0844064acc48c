/*
 * Checks the layout builders (slice, transpose, permute, concat, repeat, reflect padding, matmul,
 * reshape) from two sides: malformed requests must throw a fixed message while the graph is being
 * built, and valid ones must give the stated shapes and values. Each test declares its inputs on a
 * ModuleGraph and hands that graph's context to the builders. Where values matter, one compute
 * call at the end evaluates the collected results and returns a flat float vector per tensor, in
 * the order they were passed. Many inputs are counting sequences, so an output value tells which
 * source element it came from.
 */
#include "engine/modules/layout_modules.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::ModuleGraph;

// Element i holds the value i. Counts this small are exact in float, which is why the tests can
// compare results with EXPECT_EQ instead of a tolerance.
std::vector<float> iota_values(size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 0.0f);
    return values;
}

TEST(LayoutModules, malformed_layouts_are_rejected_with_their_messages) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor m = g.input({2, 10}, iota_values(20));
    const LogicalTensor t3 = g.input({1, 80, 30}, iota_values(2400));
    const LogicalTensor a = g.input({1, 4, 10}, iota_values(40));
    const LogicalTensor b = g.input({1, 5, 6}, iota_values(30));
    const LogicalTensor r = g.input({1, 4, 1}, iota_values(4));
    const LogicalTensor abc = g.input({3}, iota_values(3));
    const LogicalTensor mm = g.input({2, 3, 4}, iota_values(24));
    const LogicalTensor mm_bad_batch = g.input({3, 4, 5}, iota_values(60));
    const LogicalTensor p = g.input({3, 4}, iota_values(12));
    const LogicalTensor q = g.input({5, 6}, iota_values(30));

    // Each row pairs a build call with the complete message it must throw. The lambdas hold
    // references to the tensors above and run in the loop below, so they share one graph that is
    // never computed.
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] {
             // Axis 1 of m has 10 elements, and a slice from 9 of length 2 would end at 11.
             SliceModule({1, 9, 2}).build(ctx, m);
         },
         "Slice range is out of bounds"},
        {[&] {
             SliceModule({1, 0, 0}).build(ctx, m);
         },
         "Slice length must be positive"},
        {[&] {
             SliceModule({2, 0, 1}).build(ctx, m);
         },
         "Slice axis is out of bounds"},
        {[&] {
             TransposeModule({{0, 0, 1}, 3}).build(ctx, t3);
         },
         "Transpose axes must form a permutation"},
        {[&] {
             TransposeModule({{0, 1, 3}, 3}).build(ctx, t3);
         },
         "Transpose axis out of range"},
        {[&] {
             // These axes are a valid permutation of rank 2, so the disagreement with the rank 3
             // input is what gets reported.
             TransposeModule({{1, 0}, 2}).build(ctx, t3);
         },
         "Transpose config rank does not match input rank"},
        {[&] { ConcatModule({2}).build(ctx, a, b); }, "Concat non-axis dimensions must match"},
        {[&] { ConcatModule({0}).build(ctx, LogicalTensor{}, a); }, "Concat axis is out of bounds"},
        {[&] { ConcatModule({1}).build(ctx, a, m); }, "Concat inputs must have the same rank"},
        {[&] {
             // Only the middle dimension is wrong: 2 and 7 are multiples of 1, but 6 is not a
             // multiple of 4.
             RepeatModule({2, 6, 7}).build(ctx, r);
         },
         "Repeat output dimensions must be multiples of input dimensions"},
        {[&] {
             RepeatModule({4, 7}).build(ctx, r);
         },
         "Repeat output rank must match input rank"},
        {[&] {
             // Reflection does not repeat the edge frame, so 3 frames can supply at most 2 frames
             // of padding on a side.
             ReflectPad1dModule({3, 0}).build(ctx, abc);
         },
         "ReflectPad1d padding must be smaller than the input frame count"},
        {[&] { ReflectPad1dConfig(-1, 0); }, "ReflectPad1d padding must be non-negative"},
        {[&] { MatMulModule().build(ctx, p, q); }, "MatMul inner dimensions must match"},
        {[&] { MatMulModule().build(ctx, mm, mm_bad_batch); }, "MatMul batch dimensions must match"},
        {[&] { MatMulModule().build(ctx, p, mm); }, "rhs rank mismatch: expected between 2 and 2, got 3"},
        {[&] {
             permute_logical_tensor(ctx, t3, {0, 2, 3});
         },
         "Permute axis out of range"},
        {[&] {
             // Both listed axes are in range, but the list is one short for rank 3. That case
             // shares the range message and has none of its own.
             permute_logical_tensor(ctx, t3, {0, 2});
         },
         "Permute axis out of range"},
        {[&] {
             permute_logical_tensor(ctx, t3, {0, 2, 2});
         },
         "Permute axes must form a permutation"},
        {[&] {
             // The slice itself would be valid for m; the default-constructed context is what must
             // be rejected.
             SliceModule({0, 0, 1}).build(ModuleBuildContext{}, m);
         },
         "ModuleBuildContext.ggml is null"},
        {[&] { ReshapeModule({7}).build(ctx, m); }, "Reshape element count mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message(c.action), c.message);
    }
}

TEST(LayoutModules, slices_transpositions_and_permutations_are_views_with_the_stated_element_order) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor x = g.input({2, 3, 4}, iota_values(24));  // x[a][b][c] = 12 a + 4 b + c

    // Keeps indices 1 and 2 of the middle dimension, so b = 0 is missing from the result and the
    // checks below shift b by one.
    const LogicalTensor sliced = SliceModule({1, 1, 2}).build(ctx, x);
    EXPECT_EQ(sliced.shape, TensorShape({2, 2, 4}));
    // ggml records the tensor that owns the storage in view_src, so this shows that the slice
    // shares x's data instead of copying it.
    EXPECT_EQ(sliced.tensor->view_src, x.tensor);
    // Result dimension i is source axis axes[i]: {1, 2, 0} turns [2, 3, 4] into [3, 4, 2].
    const LogicalTensor transposed = TransposeModule({{1, 2, 0}, 3}).build(ctx, x);
    EXPECT_EQ(transposed.shape, TensorShape({3, 4, 2}));
    const LogicalTensor permuted = permute_logical_tensor(ctx, x, {0, 2, 1});
    EXPECT_EQ(permuted.shape, TensorShape({2, 4, 3}));

    // Reordered views are not contiguous in memory. Materializing them lays the elements out in
    // logical order, which the index formulas below rely on.
    const auto out = g.compute({materialize_logical_tensor(ctx, sliced), materialize_logical_tensor(ctx, transposed),
                                materialize_logical_tensor(ctx, permuted)});
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int c = 0; c < 4; ++c) {
                const float v = float(12 * a + 4 * b + c);
                if (b >= 1) {
                    EXPECT_EQ(out[0][(a * 2 + (b - 1)) * 4 + c], v);
                }
                // For a = 1, b = 0, c = 2 the value 14 is expected at index (0 * 4 + 2) * 2 + 1 =
                // 5 here, and at (1 * 4 + 2) * 3 + 0 = 18 in the permuted result.
                EXPECT_EQ(out[1][(b * 4 + c) * 2 + a], v) << a << b << c;  // result (b, c, a)
                EXPECT_EQ(out[2][(a * 4 + c) * 3 + b], v);                 // result (a, c, b)
            }
        }
    }
}

TEST(LayoutModules, concat_repeat_reflect_pad_and_matmul_compute_the_stated_values) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor a = g.input({1, 2, 3}, {1, 2, 3, 4, 5, 6});
    const LogicalTensor b = g.input({1, 2, 1}, {7, 8});
    // Joining on the last axis puts b's single column behind each row of a, so the flat result
    // alternates between the inputs: 1 2 3 7, then 4 5 6 8.
    const LogicalTensor joined = ConcatModule({2}).build(ctx, a, b);
    EXPECT_EQ(joined.shape, TensorShape({1, 2, 4}));

    const LogicalTensor col = g.input({1, 2, 1}, {1, 2});
    // The configuration is the target shape, not the repeat counts: [1, 2, 1] to [2, 2, 3] means
    // 2, 1 and 3 copies.
    const LogicalTensor tiled = RepeatModule({2, 2, 3}).build(ctx, col);

    const LogicalTensor frames = g.input({3}, {10, 20, 30});
    const LogicalTensor padded = ReflectPad1dModule({2, 2}).build(ctx, frames);
    EXPECT_EQ(padded.shape, TensorShape({7}));

    const LogicalTensor lhs = g.input({2, 2, 3}, iota_values(12));
    const LogicalTensor rhs = g.input({2, 3, 2}, iota_values(12));
    const LogicalTensor product = MatMulModule().build(ctx, lhs, rhs);
    EXPECT_EQ(product.shape, TensorShape({2, 2, 2}));

    const auto out = g.compute({joined, tiled, padded, product});
    EXPECT_EQ(out[0], (std::vector<float>{1, 2, 3, 7, 4, 5, 6, 8}));
    EXPECT_EQ(out[1], (std::vector<float>{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(out[2], (std::vector<float>{30, 20, 10, 20, 30, 20, 10}));
    std::vector<float> expected;
    for (int batch = 0; batch < 2; ++batch) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                float sum = 0;
                for (int k = 0; k < 3; ++k) {
                    // With batch, i and j all 0 this adds 0 * 0 + 1 * 2 + 2 * 4 = 10. The sums
                    // stay small integers, so the comparison below can be exact.
                    sum += float(batch * 6 + i * 3 + k) * float(batch * 6 + k * 2 + j);
                }
                expected.push_back(sum);
            }
        }
    }
    EXPECT_EQ(out[3], expected);
}

}  // namespace
}  // namespace engine::modules
