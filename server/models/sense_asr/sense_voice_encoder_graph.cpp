// The SAN-M encoder written directly in ggml operations. Every step checks the shapes it relies on
// (through LogicalTensor) before touching ggml, so a wrong weight fails with a readable message
// while the graph is built instead of inside ggml.
#include "models/sense_asr/sense_voice_encoder_graph.h"

#include <cmath>
#include <stdexcept>

#include <ggml.h>

#include "engine/modules/attention.h"
#include "engine/modules/fsmn.h"
#include "engine/modules/linear.h"
#include "models/sense_asr/sense_asr_constants.h"

namespace engine::community_models::sense_asr {
namespace {

using modules::LogicalTensor;
using modules::ModuleBuildContext;
using modules::TensorShape;

constexpr double kNegLog10000 = -9.210340371976184;

LogicalTensor as_logical(ggml_tensor* tensor, const TensorShape& shape) {
    return modules::wrap_logical_tensor(tensor, shape, GGML_TYPE_F32);
}

// LayerNorm over the feature axis: (x - mean) / sqrt(var + eps) * w + b; [n, d] -> [n, d].
LogicalTensor layer_norm(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& weight,
                         const LogicalTensor& bias) {
    return modules::build_layer_norm(ctx, modules::NormConfig(x.shape.last_dim(), kLayerNormEpsilon), x,
                                     {weight, bias});
}

enum class Activation { none, relu };

// y = W x + b for every position, then the activation; [n, in] -> [n, out]. A q8_0 weight packed at load
// goes through the int8 product, which adds the bias and applies the activation itself.
LogicalTensor linear(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& weight,
                     const LogicalTensor& bias, Activation activation = Activation::none) {
    weight.expect_rank_between(2, 2, "SenseVoice projection weight");
    modules::LinearConfig config(x.shape.last_dim(), weight.shape.at(0));
    config.relu = activation == Activation::relu;
    return modules::LinearModule(config).build(ctx, x, {weight, bias});
}

// Columns [begin, begin + width) of x [n, total] as a strided view (no copy): [n, width].
LogicalTensor column_view(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t begin, int64_t width) {
    ggml_tensor* t = x.tensor;
    return as_logical(ggml_view_2d(ctx.ggml, t, width, t->ne[1], t->nb[1], static_cast<size_t>(begin) * t->nb[0]),
                      TensorShape{x.shape.at(0), width});
}

}  // namespace

LogicalTensor build_sanm_block(const ModuleBuildContext& ctx, const SanmBlockWeights& block, const LogicalTensor& x,
                               SanmResidual residual, const SanmBlockDims& dims) {
    x.expect_rank_between(2, 2, "SenseVoice block input");
    const int64_t n = x.shape.at(0);
    const int64_t c = dims.model;
    if (dims.heads <= 0 || c % dims.heads != 0 || dims.kernel <= 0 || dims.kernel % 2 == 0) {
        throw std::runtime_error("SenseVoice block dimensions are invalid");
    }
    block.fsmn_weight.expect_shape(TensorShape{dims.kernel, c}, "fsmn_block.weight");
    if (residual == SanmResidual::on && x.shape.last_dim() != c) {
        throw std::runtime_error("SenseVoice residual block input must be model-wide");
    }

    // h = LayerNorm(x); qkv [n, 3c]
    const LogicalTensor h = layer_norm(ctx, x, block.norm1_weight, block.norm1_bias);
    const LogicalTensor qkv = linear(ctx, h, block.qkv_weight, block.qkv_bias);
    qkv.expect_shape(TensorShape{n, 3 * c}, "linear_q_k_v output");
    const LogicalTensor v = column_view(ctx, qkv, 2 * c, c);

    // y = W_out attention(q, k, v) + b_out + FSMN(v)   [n, c]
    // FSMN memory: mem[t] = v[t] + sum_i v[t + i - g] * w[i], g = (K - 1) / 2, v = 0 outside [0, n).
    const LogicalTensor mem = modules::FsmnMemoryModule::build(ctx, v, block.fsmn_weight);
    // Per head of c / H columns: softmax over all positions of q . k / sqrt(c / H), weighting v; no mask.
    const LogicalTensor attended =
        modules::PackedSelfAttentionModule::build(modules::AttentionConfig(c, dims.heads), ctx, qkv);
    const LogicalTensor a = linear(ctx, attended, block.out_weight, block.out_bias);
    a.expect_shape(TensorShape{n, c}, "linear_out output");
    ggml_tensor* y = ggml_add(ctx.ggml, a.tensor, mem.tensor);
    if (residual == SanmResidual::on) {
        y = ggml_add(ctx.ggml, x.tensor, y);
    }
    const LogicalTensor y_logical = as_logical(y, TensorShape{n, c});

    // out = y + W2 ReLU(W1 LayerNorm(y) + b1) + b2   [n, c]
    const LogicalTensor h2 = layer_norm(ctx, y_logical, block.norm2_weight, block.norm2_bias);
    const LogicalTensor inner = linear(ctx, h2, block.ff1_weight, block.ff1_bias, Activation::relu);
    const LogicalTensor ff = linear(ctx, inner, block.ff2_weight, block.ff2_bias);
    ff.expect_shape(TensorShape{n, c}, "feed_forward output");
    return as_logical(ggml_add(ctx.ggml, y, ff.tensor), TensorShape{n, c});
}

LogicalTensor build_sense_voice_encoder(const ModuleBuildContext& ctx, const SenseVoiceEncoderGraphWeights& weights,
                                        const LogicalTensor& input, const SanmBlockDims& dims) {
    LogicalTensor x = build_sanm_block(ctx, *weights.encoders0, input, SanmResidual::off, dims);
    for (const SanmBlockWeights& block : *weights.encoders) {
        x = build_sanm_block(ctx, block, x, SanmResidual::on, dims);
    }
    x = layer_norm(ctx, x, weights.after_norm_weight, weights.after_norm_bias);
    for (const SanmBlockWeights& block : *weights.tp_encoders) {
        x = build_sanm_block(ctx, block, x, SanmResidual::on, dims);
    }
    x = layer_norm(ctx, x, weights.tp_norm_weight, weights.tp_norm_bias);
    return linear(ctx, x, weights.ctc_weight, weights.ctc_bias);
}

std::vector<float> sense_voice_positional_encoding(int64_t n, int64_t width) {
    if (width < 3 || width % 2 != 0) {
        throw std::runtime_error("SenseVoice positional encoding channel shape is invalid");
    }
    const int64_t half = width / 2;
    const double step = kNegLog10000 / static_cast<double>(half - 1);
    std::vector<double> rates(static_cast<size_t>(half));
    for (int64_t k = 0; k < half; ++k) {
        rates[static_cast<size_t>(k)] = std::exp(static_cast<double>(k) * step);
    }
    std::vector<float> table(static_cast<size_t>(n * width));
    for (int64_t p = 1; p <= n; ++p) {
        float* row = table.data() + (p - 1) * width;
        for (int64_t k = 0; k < half; ++k) {
            const double angle = rates[static_cast<size_t>(k)] * static_cast<double>(p);
            row[k] = static_cast<float>(std::sin(angle));
            row[half + k] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

}  // namespace engine::community_models::sense_asr
