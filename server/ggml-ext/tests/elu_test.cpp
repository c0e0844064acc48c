#include "ggml-ext/elu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/tests/op_test_support.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

struct EluCase {
    std::string label;
    int64_t ne0;
    int64_t ne1;
    float scale;  // the inputs are uniform in [-scale, scale]
    int threads;
};

// The vectorized node against ggml's ELU (expm1f per element), at every level: relative error within a
// few units in the last place, so values near zero keep their precision instead of the absolute error
// of e^x - 1 computed as two steps.
TEST(EluFast, matches_ggmls_elu_over_the_whole_range) {
    const std::vector<EluCase> cases = {
        {"decoder activations", 256, 30, 4.0f, 3},
        {"near zero", 64, 8, 1e-4f, 2},
        {"far below zero, saturated", 100, 3, 120.0f, 1},
        {"length off the vector steps and the workers", 37, 3, 8.0f, 8},
        {"one element", 1, 1, 0.5f, 4},
    };
    test::for_each_level(
        {CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, detail::vector_loop_level, [&](CpuLevel) {
            for (const EluCase& c : cases) {
                test::OpGraph graph;
                std::vector<float> values = test::random_values(static_cast<size_t>(c.ne0 * c.ne1), 41);
                for (float& v : values) v *= c.scale;
                ggml_tensor* x = graph.input(GGML_TYPE_F32, {c.ne0, c.ne1}, values);
                ggml_tensor* fast = ggml_elu_fast(graph.ctx(), x);
                ggml_tensor* reference = ggml_elu(graph.ctx(), x);
                EXPECT_TRUE(is_elu_fast_node(fast)) << c.label;
                EXPECT_FALSE(is_elu_fast_node(reference)) << c.label;
                ASSERT_TRUE(graph.compute({fast, reference}, c.threads)) << c.label;
                const std::vector<float> got = test::OpGraph::read(fast);
                const std::vector<float> expected = test::OpGraph::read(reference);
                ASSERT_EQ(got.size(), expected.size()) << c.label;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_NEAR(got[i], expected[i], 5e-7 * std::fabs(expected[i]) + 1e-30)
                        << c.label << " element " << i << " input " << values[i];
                }
            }
        });
}

}  // namespace
}  // namespace engine::ggml_ext
