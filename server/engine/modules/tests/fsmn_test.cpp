/*
 * Tests the FSMN memory module, a per-channel filter over time whose result is added to its input,
 * against a direct double-precision reference. Each case runs on the CPU and Vulkan backends,
 * checking both the values and which kind of node was built. A second test feeds malformed input
 * and expects an exact message for each fault.
 */
#include "engine/modules/fsmn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "ggml-ext/added_ops.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using test::max_relative_error;
using test::ModuleGraph;
using test::random_values;

// out[t][ch] = v[t][ch] + sum_i taps[i][ch] v[t + i - (K - 1) / 2][ch], v read from a row-major matrix
// of `stride` columns starting at column `first`.
std::vector<float> fsmn_reference(const std::vector<float>& matrix, int64_t stride, int64_t first, int64_t steps,
                                  int64_t channels, const std::vector<float>& taps, int64_t k) {
    std::vector<float> out(static_cast<size_t>(steps * channels));
    // Indexes the wide matrix directly, so the reference doesn't depend on the view the module is
    // given. Widening to double keeps rounding in the reference small.
    const auto v = [&](int64_t t, int64_t ch) { return double(matrix[t * stride + first + ch]); };
    for (int64_t t = 0; t < steps; ++t) {
        for (int64_t ch = 0; ch < channels; ++ch) {
            double sum = v(t, ch);
            for (int64_t i = 0; i < k; ++i) {
                // Centres the filter on t. With 11 taps the offset is 5, so at t = 0 taps 0 to 4
                // point before the sequence and tap 5 reads step 0.
                const int64_t source = t + i - (k - 1) / 2;
                // Steps outside the sequence count as zero. With 3 steps and 11 taps, t = 0 uses
                // just taps 5 to 7.
                if (source >= 0 && source < steps) sum += taps[i * channels + ch] * v(source, ch);
            }
            out[t * channels + ch] = static_cast<float>(sum);
        }
    }
    return out;
}

// The fused node on the CPU, ggml's pad, convolution and add elsewhere; values read in place out of a
// wider matrix, and sequences shorter than the filter.
TEST(FsmnMemoryModule, filters_like_the_definition_on_either_path) {
    struct Case {
        const char* label;
        int64_t steps, channels, taps, first, stride;
    };
    // In every case first + channels must stay within stride, or the view would run into the next
    // row; the second case ends exactly at the edge, 48 + 24 = 72.
    const std::vector<Case> cases = {
        {"dense values", 20, 16, 11, 0, 16},
        {"the last columns of a wider matrix", 13, 24, 5, 48, 72},
        {"fewer steps than taps", 3, 8, 11, 8, 24},
        {"one tap", 4, 8, 1, 0, 8},
    };
    for (const runtime::BackendKind backend : {runtime::BackendKind::cpu, runtime::BackendKind::vulkan}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(backend == runtime::BackendKind::cpu ? "cpu, " : "elsewhere, ") + k.label);
            const auto matrix = random_values(static_cast<size_t>(k.steps * k.stride), 51);
            const auto taps = random_values(static_cast<size_t>(k.taps * k.channels), 52);
            ModuleGraph g(backend);
            const LogicalTensor whole = g.input({k.steps, k.stride}, matrix);
            // ggml lists the innermost dimension first, so channels precede steps here, the
            // reverse of the TensorShape below. Keeping the whole matrix's row stride lets the
            // view skip unused columns, and the offset is in bytes: column 48 starts at byte 192.
            ggml_tensor* view = ggml_view_2d(g.ctx().ggml, whole.tensor, k.channels, k.steps, whole.tensor->nb[1],
                                             static_cast<size_t>(k.first) * sizeof(float));
            const LogicalTensor values = wrap_logical_tensor(view, TensorShape{k.steps, k.channels}, GGML_TYPE_F32);
            const LogicalTensor out = FsmnMemoryModule::build(g.ctx(), values, g.input({k.taps, k.channels}, taps));
            EXPECT_EQ(out.shape, TensorShape({k.steps, k.channels}));
            // Checked in both directions: the fused node must appear on the CPU and must not
            // appear elsewhere. Without this, a wrong choice of path could go unnoticed, since
            // both give the same values.
            EXPECT_EQ(ggml_ext::added_op_of(out.tensor) == ggml_ext::AddedOp::fsmn_memory,
                      backend == runtime::BackendKind::cpu);
            EXPECT_LT(max_relative_error(g.compute(out, 3),
                                         fsmn_reference(matrix, k.stride, k.first, k.steps, k.channels, taps, k.taps)),
                      1e-6);
        }
    }
}

TEST(FsmnMemoryModule, malformed_values_and_taps_are_rejected) {
    ModuleGraph g;
    const LogicalTensor values = g.input({6, 8}, random_values(48, 1));
    const auto filter = [&](const LogicalTensor& v, const LogicalTensor& taps) {
        FsmnMemoryModule::build(g.ctx(), v, taps);
    };
    EXPECT_EQ(thrown_message([&] {
                  // Four taps have no middle one to line up with the current step. The channel
                  // count matches, so nothing else is at fault.
                  filter(values, g.input({4, 8}, random_values(32, 2)));
              }),
              "FSMN memory needs an odd number of taps");
    EXPECT_EQ(thrown_message([&] {
                  filter(values, g.input({5, 7}, random_values(35, 2)));
              }),
              "taps last dimension mismatch: expected 8, got 7");
    EXPECT_EQ(thrown_message([&] {
                  // The same 48 numbers with an extra leading axis, so rank is what gets rejected.
                  filter(g.input({2, 3, 8}, random_values(48, 1)), g.input({5, 8}, random_values(40, 2)));
              }),
              "values rank mismatch: expected between 2 and 2, got 3");
    EXPECT_EQ(thrown_message([&] {
                  // The shape is valid here, which leaves the F16 element type as the reason for
                  // the error.
                  filter(values, g.input({5, 8}, random_values(40, 2), GGML_TYPE_F16));
              }),
              "FSMN memory values and taps must be F32");
}

}  // namespace
}  // namespace engine::modules
