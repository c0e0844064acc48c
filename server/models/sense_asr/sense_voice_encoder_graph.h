// Pure graph-building functions of the SenseVoice-Small encoder: SAN-M blocks (pre-norm
// self-attention whose values also feed an FSMN memory, then a pre-norm ReLU feed-forward layer), the
// whole encoder from LFR rows to CTC logits, and the host-side sinusoidal positions. No I/O, no state:
// tensors are created in the caller's ggml context, weights come in as handles.
//
// Shapes are logical, outermost first: [n, in] is n positions of `in` features (ggml ne = (in, n)).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"

namespace engine::community_models::sense_asr {

struct SanmBlockWeights {
    modules::LogicalTensor norm1_weight;  // [in]
    modules::LogicalTensor norm1_bias;    // [in]
    modules::LogicalTensor qkv_weight;    // [3c, in]
    modules::LogicalTensor qkv_bias;      // [3c]
    modules::LogicalTensor out_weight;    // [c, c]
    modules::LogicalTensor out_bias;      // [c]
    modules::LogicalTensor fsmn_weight;   // [K, c]: row i holds the coefficients of tap i
    modules::LogicalTensor ff1_weight;    // [f, c]
    modules::LogicalTensor ff1_bias;      // [f]
    modules::LogicalTensor ff2_weight;    // [c, f]
    modules::LogicalTensor ff2_bias;      // [c]
    modules::LogicalTensor norm2_weight;  // [c]
    modules::LogicalTensor norm2_bias;    // [c]
};

struct SenseVoiceEncoderGraphWeights {
    const SanmBlockWeights* encoders0 = nullptr;
    const std::vector<SanmBlockWeights>* encoders = nullptr;
    modules::LogicalTensor after_norm_weight;
    modules::LogicalTensor after_norm_bias;
    const std::vector<SanmBlockWeights>* tp_encoders = nullptr;
    modules::LogicalTensor tp_norm_weight;
    modules::LogicalTensor tp_norm_bias;
    modules::LogicalTensor ctc_weight;  // [V, c]
    modules::LogicalTensor ctc_bias;    // [V]
};

// Whether a block adds its input back; the input block changes the width and cannot.
enum class SanmResidual { off, on };

struct SanmBlockDims {
    int64_t model = 0;   // c
    int64_t heads = 0;   // H; c / H per head
    int64_t kernel = 0;  // K, odd
};

// [n, in] -> [n, c]. Checks every weight's shape before any ggml call.
modules::LogicalTensor build_sanm_block(const modules::ModuleBuildContext& ctx, const SanmBlockWeights& block,
                                        const modules::LogicalTensor& x, SanmResidual residual,
                                        const SanmBlockDims& dims);

// [n, in] -> CTC logits [n, V]: input block, main blocks, after-norm, tp blocks, tp-norm, projection.
modules::LogicalTensor build_sense_voice_encoder(const modules::ModuleBuildContext& ctx,
                                                 const SenseVoiceEncoderGraphWeights& weights,
                                                 const modules::LogicalTensor& input, const SanmBlockDims& dims);

// Sinusoidal positions for rows 0..n-1 (positions 1..n) of width `width`: sines in the first half,
// cosines in the second, computed in double and rounded to float, row-major [n, width]. Throws
// "SenseVoice positional encoding channel shape is invalid" unless width is even and at least 3.
std::vector<float> sense_voice_positional_encoding(int64_t n, int64_t width);

}  // namespace engine::community_models::sense_asr
