#include "ggml-ext/gelu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

struct GeluCase {
    std::string label;
    int64_t ne0;
    int64_t ne1;
    float scale;  // the inputs are uniform in [-scale, scale]
    int threads;
};

// x Phi(x) in double, the reference of both nodes.
double gelu_reference(double x) {
    return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}

// The vectorized node at every level, against double precision: within a few parts in a million of the
// result, also far below zero where ggml's own erff-based GELU_ERF cancels (it is checked where it does
// not, on the same inputs).
TEST(GeluErfFast, matches_the_exact_gelu_over_the_whole_range) {
    const std::vector<GeluCase> cases = {
        {"feed-forward activations", 512, 12, 4.0f, 3},
        {"near zero", 64, 8, 1e-3f, 2},
        {"far below and above zero", 100, 3, 30.0f, 1},
        {"length off the vector steps and the workers", 37, 3, 8.0f, 8},
        {"one element", 1, 1, 0.5f, 4},
    };
    test::for_each_level(
        {CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, detail::vector_loop_level, [&](CpuLevel) {
            for (const GeluCase& c : cases) {
                test::OpGraph graph;
                std::vector<float> values = test::random_values(static_cast<size_t>(c.ne0 * c.ne1), 43);
                for (float& v : values) v *= c.scale;
                ggml_tensor* x = graph.input(GGML_TYPE_F32, {c.ne0, c.ne1}, values);
                ggml_tensor* fast = ggml_gelu_erf_fast(graph.ctx(), x);
                ggml_tensor* own = ggml_gelu_erf(graph.ctx(), x);
                EXPECT_EQ(added_op_of(fast), AddedOp::gelu_erf_fast) << c.label;
                ASSERT_TRUE(graph.compute({fast, own}, c.threads)) << c.label;
                const std::vector<float> got = test::OpGraph::read(fast);
                const std::vector<float> ggml_values = test::OpGraph::read(own);
                for (size_t i = 0; i < got.size(); ++i) {
                    const double expected = gelu_reference(values[i]);
                    // exp(-z^2) of a rounded z^2 loses precision only where the result is below 1e-6.
                    const double relative = std::fabs(values[i]) < 5.0f ? 2e-6 : 3e-5;
                    ASSERT_NEAR(got[i], expected, relative * std::fabs(expected) + 1e-37)
                        << c.label << " element " << i << " input " << values[i];
                    if (values[i] > -3.0f) {
                        ASSERT_NEAR(got[i], ggml_values[i], 4e-7 * std::fabs(values[i]) + 1e-30)
                            << c.label << " element " << i << " input " << values[i];
                    }
                }
            }
        });
}

}  // namespace
}  // namespace engine::ggml_ext
