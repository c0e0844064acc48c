/*
 * Computes the fused node and ggml's three-node chain in one graph over the same inputs, then
 * compares the results element by element. The harness repeats the case table at each CPU level
 * the kernel can run, so a failure names both level and case.
 */
#include "ggml-ext/layer_norm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

struct NormCase {
    std::string label;
    int64_t width;
    int64_t rows;
    float offset;  // added to every value: a large mean must not cost precision
    int threads;
};

// The fused node against ggml's norm, multiply and add over the same rows, at every level.
TEST(LayerNorm, matches_ggmls_norm_multiply_and_add) {
    // Width 23 leaves 7 floats after one 16-lane or two 8-lane steps; the last case has more
    // threads (8) than rows (4).
    const std::vector<NormCase> cases = {
        {"encoder input width", 560, 9, 0.0f, 3},
        {"model width, one row", 512, 1, 0.0f, 1},
        {"width off the vector steps", 23, 5, 0.0f, 2},
        {"mean far from zero", 512, 4, 1000.0f, 8},
    };
    test::for_each_level(
        {CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, detail::vector_loop_level, [&](CpuLevel) {
            for (const NormCase& c : cases) {
                test::OpGraph graph;
                std::vector<float> values = test::random_values(static_cast<size_t>(c.width * c.rows), 31);
                // With offset 1000 the inputs lie between 999 and 1001, so the small spread must
                // survive subtracting a mean near 1000.
                for (float& v : values) v += c.offset;
                ggml_tensor* x = graph.input(GGML_TYPE_F32, {c.width, c.rows}, values);
                ggml_tensor* w =
                    graph.input(GGML_TYPE_F32, {c.width}, test::random_values(static_cast<size_t>(c.width), 32));
                ggml_tensor* b =
                    graph.input(GGML_TYPE_F32, {c.width}, test::random_values(static_cast<size_t>(c.width), 33));
                ggml_tensor* fused = ggml_layer_norm(graph.ctx(), x, w, b, 1e-5f);
                ggml_tensor* reference =
                    ggml_add(graph.ctx(), ggml_mul(graph.ctx(), ggml_norm(graph.ctx(), x, 1e-5f), w), b);
                EXPECT_EQ(added_op_of(fused), AddedOp::layer_norm) << c.label;
                // A failed assertion leaves only this lambda: the level's remaining cases are
                // dropped, but the next level still runs.
                ASSERT_TRUE(graph.compute({fused, reference}, c.threads)) << c.label;
                test::expect_all_near(test::OpGraph::read(fused), test::OpGraph::read(reference), 2e-4, c.label);
            }
        });
}

}  // namespace
}  // namespace engine::ggml_ext
