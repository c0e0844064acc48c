/*
 * Checks the packed float matrix product against a reference computed here with plain loops. Each
 * case draws random weights, inputs and bias, packs the weights, builds a one-node graph over them
 * and compares its output with the loops' result. The whole sequence runs again at each level, so
 * packing and product always run under the same one.
 */
#include "ggml-ext/f32_mul_mat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

// The weights are `out` rows of `in` values, and the input holds `columns` vectors of `in` values
// each.
struct ProductCase {
    std::string label;
    int64_t out, in, columns;
    bool bias;
    int threads;
};

// Every level against a plain double loop: panels cut off at the last row, columns off the blocks, a single
// column, inner lengths below and across the partial sums, a bias, several threads.
TEST(F32MulMat, product_over_a_packed_matrix_matches_plain_loops_at_every_level) {
    const std::vector<ProductCase> cases = {
        {"attention projection block", 64, 96, 25, true, 2}, {"rows off the panels, with bias", 20, 40, 7, true, 3},
        {"one row, one column", 1, 5, 1, false, 1},          {"long inner axis", 32, 300, 13, false, 4},
        {"more threads than panels", 16, 33, 30, true, 8},
    };
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, f32_mul_mat_level, [&](CpuLevel) {
        for (const ProductCase& c : cases) {
            const std::vector<float> w = test::random_values(c.out * c.in, 1);
            const std::vector<float> x = test::random_values(c.in * c.columns, 2);
            const std::vector<float> b = test::random_values(c.out, 3);
            std::vector<float> packed(f32_packed_matrix_bytes(c.out, c.in) / sizeof(float));
            pack_f32_matrix(w.data(), c.out, c.in, packed.data());
            test::OpGraph graph;
            // The tensor's shape has to account for every float of the packed buffer: one row per
            // panel, each holding kF32PanelRows values for every inner index.
            ggml_tensor* packed_tensor =
                graph.input(GGML_TYPE_F32, {kF32PanelRows * c.in, f32_packed_panels(c.out)}, packed);
            ggml_tensor* bias = c.bias ? graph.input(GGML_TYPE_F32, {c.out}, b) : nullptr;
            ggml_tensor* out = ggml_f32_mul_mat(graph.ctx(), packed_tensor, c.out,
                                                graph.input(GGML_TYPE_F32, {c.in, c.columns}, x), bias);
            EXPECT_EQ(added_op_of(out), AddedOp::f32_mul_mat) << c.label;
            ASSERT_TRUE(graph.compute({out}, c.threads)) << c.label;
            std::vector<float> expected(static_cast<size_t>(c.out * c.columns));
            for (int64_t n = 0; n < c.columns; ++n) {
                for (int64_t o = 0; o < c.out; ++o) {
                    // Summing in double and rounding once at the end keeps the reference's own
                    // error well below the tolerance.
                    double sum = c.bias ? b[o] : 0.0;
                    for (int64_t i = 0; i < c.in; ++i) {
                        sum += double(w[o * c.in + i]) * x[n * c.in + i];
                    }
                    // Results lie column after column: with 20 rows, row 3 of column 2 is element
                    // 43.
                    expected[n * c.out + o] = float(sum);
                }
            }
            test::expect_all_near(test::OpGraph::read(out), expected, 1e-4, c.label);
        }
    });
}

}  // namespace
}  // namespace engine::ggml_ext
