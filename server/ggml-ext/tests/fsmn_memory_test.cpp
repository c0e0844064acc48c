/*
 * Checks the memory operator, a filter over time with separate taps for each channel plus the
 * input itself, against a direct evaluation of its formula. Each case builds a graph whose input
 * is a view into a wider matrix, computes it at each level, and compares the result with
 * expected_memory over the same rows and taps.
 */
#include "ggml-ext/fsmn_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"
#include "ggml-ext/vector_levels.h"

namespace engine::ggml_ext {
namespace {

struct MemoryCase {
    std::string label;
    int64_t channels;
    int64_t steps;
    int64_t taps;
    int64_t row_width;  // v is columns [width - channels, width) of a [steps, width] matrix
    int threads;
};

// out[t][ch] = v[t][ch] + sum_i w[i][ch] v[t + i - g][ch], straight from the definition.
std::vector<float> expected_memory(const std::vector<float>& rows, const std::vector<float>& w, const MemoryCase& c) {
    // The filter is centred on the current step: 11 taps reach 5 steps back and 5 ahead, 3 taps
    // one each way.
    const int64_t g = (c.taps - 1) / 2;
    const int64_t offset = c.row_width - c.channels;
    const auto v = [&](int64_t t, int64_t ch) { return rows[static_cast<size_t>(t * c.row_width + offset + ch)]; };
    std::vector<float> out(static_cast<size_t>(c.steps * c.channels));
    for (int64_t t = 0; t < c.steps; ++t) {
        for (int64_t ch = 0; ch < c.channels; ++ch) {
            // The input itself enters with weight one, in addition to the centre tap's share.
            double sum = v(t, ch);
            for (int64_t i = 0; i < c.taps; ++i) {
                const int64_t s = t + i - g;
                // Steps outside the sequence count as zeros. With 5 steps and 11 taps, step 0 uses
                // only taps 5 to 9.
                if (s >= 0 && s < c.steps) {
                    sum += static_cast<double>(w[static_cast<size_t>(i * c.channels + ch)]) * v(s, ch);
                }
            }
            out[static_cast<size_t>(t * c.channels + ch)] = static_cast<float>(sum);
        }
    }
    return out;
}

// Sequences shorter than the filter, channel counts off any vector width, a strided column view and
// several threads, at every level.
TEST(FsmnMemory, matches_the_definition) {
    const std::vector<MemoryCase> cases = {
        {"one step", 16, 1, 11, 16, 1},
        {"fewer steps than taps", 24, 5, 11, 24, 2},
        {"column view of packed projections", 40, 37, 11, 120, 3},
        {"three taps, many threads", 33, 9, 3, 33, 8},
    };
    test::for_each_level(
        {CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, detail::vector_loop_level, [&](CpuLevel) {
            for (const MemoryCase& c : cases) {
                test::OpGraph graph;
                const std::vector<float> rows = test::random_values(static_cast<size_t>(c.steps * c.row_width), 3);
                const std::vector<float> w = test::random_values(static_cast<size_t>(c.taps * c.channels), 4);
                ggml_tensor* packed = graph.input(GGML_TYPE_F32, {c.row_width, c.steps}, rows);
                ggml_tensor* taps = graph.input(GGML_TYPE_F32, {c.channels, c.taps}, w);
                // The view keeps the parent's row stride, so its rows are not contiguous when
                // row_width exceeds channels. For 40 channels in rows of 120 it starts 80 floats
                // in, the same offset expected_memory applies.
                ggml_tensor* v = ggml_view_2d(graph.ctx(), packed, c.channels, c.steps, packed->nb[1],
                                              static_cast<size_t>(c.row_width - c.channels) * sizeof(float));
                ggml_tensor* out = ggml_fsmn_memory(graph.ctx(), v, taps);
                EXPECT_EQ(added_op_of(out), AddedOp::fsmn_memory) << c.label;
                // A failure here leaves the lambda, so an output that was not computed is never
                // read.
                ASSERT_TRUE(graph.compute({out}, c.threads)) << c.label;
                test::expect_all_near(test::OpGraph::read(out), expected_memory(rows, w, c), 1e-5, c.label);
            }
        });
}

}  // namespace
}  // namespace engine::ggml_ext
