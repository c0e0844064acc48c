/*
 * Checks the tiled product against two references, a double-precision triple loop and
 * ggml_mul_mat, for each shape on one and on three threads. Both nodes read the same inputs within
 * one graph, and their shape is checked before anything is indexed by it.
 */
#include "ggml-ext/mul_mat_f32_tiled.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

using test::OpGraph;

// Sizes cover full 4 x 3 tiles, row and column remainders, K below and off the 8-float vector width,
// and products large enough to be cut into several cache blocks.
TEST(MulMatF32Tiled, matches_a_plain_loop_and_ggml_for_a_table_of_shapes_and_thread_counts) {
    struct Case {
        int64_t k, m, n;
    };
    // In {19, 9, 7}, K is 3 past two 8-float steps, M is 1 past two fours and N is 1 past two
    // threes.
    const Case cases[] = {{1, 1, 1}, {7, 5, 4}, {8, 4, 3}, {19, 9, 7}, {192, 130, 50}, {512, 67, 101}, {33, 300, 2}};
    for (const Case& c : cases) {
        for (const int threads : {1, 3}) {
            const std::string what = "K=" + std::to_string(c.k) + " M=" + std::to_string(c.m) +
                                     " N=" + std::to_string(c.n) + " threads=" + std::to_string(threads);
            const auto a_values = test::random_values(static_cast<size_t>(c.k * c.m), 5);
            const auto b_values = test::random_values(static_cast<size_t>(c.k * c.n), 6);
            OpGraph g;
            ggml_tensor* a = g.input(GGML_TYPE_F32, {c.k, c.m}, a_values);
            ggml_tensor* b = g.input(GGML_TYPE_F32, {c.k, c.n}, b_values);
            ggml_tensor* tiled = ggml_mul_mat_f32_tiled(g.ctx(), a, b);
            ggml_tensor* plain = ggml_mul_mat(g.ctx(), a, b);
            ASSERT_EQ(tiled->ne[0], c.m) << what;
            ASSERT_EQ(tiled->ne[1], c.n) << what;
            ASSERT_TRUE(g.compute({tiled, plain}, threads)) << what;
            const auto actual = OpGraph::read(tiled);
            const auto from_ggml = OpGraph::read(plain);
            for (int64_t n = 0; n < c.n; ++n) {
                for (int64_t m = 0; m < c.m; ++m) {
                    double expected = 0.0;
                    for (int64_t i = 0; i < c.k; ++i) {
                        // Dimension 0 is contiguous in ggml, so row m starts at m * K: for K=7,
                        // row 2 starts at 14. The cast keeps product and sum in double.
                        expected += static_cast<double>(a_values[m * c.k + i]) * b_values[n * c.k + i];
                    }
                    // Rounding error builds up over the K summed terms, so the bound grows with K:
                    // 1e-5 for K=1, about 5.1e-3 for K=512.
                    const float tolerance = 1e-5f * std::max<float>(1.0f, static_cast<float>(c.k));
                    ASSERT_NEAR(actual[n * c.m + m], expected, tolerance) << what << " at m=" << m << " n=" << n;
                    ASSERT_NEAR(actual[n * c.m + m], from_ggml[n * c.m + m], tolerance) << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace engine::ggml_ext
