#include "ggml-ext/packed_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

struct AttentionCase {
    std::string label;
    int64_t positions;
    int heads;
    int64_t width;  // columns per head
    int threads;
};

// ggml's flash attention over the same projections, as the encoder computed it before: q, k and v as
// strided views (d, n, H) of the packed matrix, softmax in float32.
ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* qkv, int heads, float scale) {
    const int64_t c = qkv->ne[0] / 3;
    const int64_t d = c / heads;
    const int64_t n = qkv->ne[1];
    const auto heads_of = [&](int64_t part) {
        ggml_tensor* view = ggml_view_3d(ctx, qkv, d, heads, n, static_cast<size_t>(d) * qkv->nb[0], qkv->nb[1],
                                         static_cast<size_t>(part * c) * qkv->nb[0]);
        return ggml_permute(ctx, view, 0, 2, 1, 3);
    };
    ggml_tensor* out = ggml_flash_attn_ext(ctx, heads_of(0), heads_of(1), heads_of(2), nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, c, n);
}

// A single position, counts off the 8- and 16-lane and 4-row steps, more threads than heads and blocks, at
// every level.
TEST(PackedAttention, matches_ggmls_flash_attention) {
    const std::vector<AttentionCase> cases = {
        {"one position", 1, 1, 64, 1},
        {"positions off every step", 37, 2, 64, 3},
        {"encoder-sized", 176, 4, 128, 8},
        {"fewer positions than threads", 5, 4, 64, 8},
    };
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2}, packed_attention_level, [&](CpuLevel) {
        for (const AttentionCase& c : cases) {
            test::OpGraph graph;
            const int64_t width = 3 * c.heads * c.width;
            // Scaled so that the softmax is far from uniform.
            std::vector<float> values = test::random_values(static_cast<size_t>(width * c.positions), 21);
            for (float& v : values) v *= 4.0f;
            ggml_tensor* qkv = graph.input(GGML_TYPE_F32, {width, c.positions}, values);
            const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
            ggml_tensor* packed = ggml_packed_attention(graph.ctx(), qkv, c.heads, scale);
            ggml_tensor* reference = flash_attention(graph.ctx(), qkv, c.heads, scale);
            EXPECT_EQ(added_op_of(packed), AddedOp::packed_attention) << c.label;
            ASSERT_TRUE(graph.compute({packed, reference}, c.threads)) << c.label;
            test::expect_all_near(test::OpGraph::read(packed), test::OpGraph::read(reference), 2e-5, c.label);
        }
    });
}

}  // namespace
}  // namespace engine::ggml_ext
