// Fixed facts of the MarbleNet VAD family: file names, option names, buffer sizes and the names of
// the checkpoint tensors. Everything that spells a tensor name lives here, so that the loader, the
// runtime and the tests agree on one table.
#pragma once

#include <cstdint>
#include <string>

namespace engine::models::marblenet_vad {

inline constexpr const char* kFamily = "marblenet_vad";
inline constexpr const char* kDefaultWeightsFileName = "marblenet_vad.safetensors";
inline constexpr const char* kConfigSuffix = "_config.json";
inline constexpr const char* kDescription = "MarbleNet VAD loaded from safetensors weights.";
inline constexpr const char* kWeightTypeOption = "marblenet_vad.weight_type";
inline constexpr const char* kThresholdOption = "marblenet_vad.threshold";
inline constexpr const char* kThresholdAlias = "threshold";
inline constexpr float kDefaultThreshold = 0.5f;

inline constexpr const char* kWeightStoreLabel = "marblenet_vad.weights";
// Both contexts hold tensor descriptions only; the data lives in backend buffers.
inline constexpr uint64_t kWeightContextBytes = 134217728;
inline constexpr uint64_t kGraphContextBytes = 0x8000000;
inline constexpr int64_t kGraphMaxNodes = 4096;
// Feature frames (10 ms each) whose logits one graph computes at a time; each window also reads the
// frames the convolutions reach across its edges, so its logits equal those of one whole-recording
// graph while memory stays that of one window, whatever the recording's length.
inline constexpr int64_t kWindowCoreFrames = 16384;
// The largest stride or dilation a jasper block may claim. The graph takes both, and the padding made
// from the dilation, as 32-bit values; checkpoints of this family use 1 to 3, and the bound keeps every
// product with a kernel's reach far inside that range.
inline constexpr int64_t kMaxConvolutionStep = 1024;

// The batch-norm epsilon of the folding; checkpoints store none.
inline constexpr float kBatchNormEpsilon = 0.001f;
// Added to every mel power before the logarithm (2^-24, float bits 0x33800000).
inline constexpr float kLogGuard = 5.9604645e-8f;

inline constexpr const char* kWindowTensor = "preprocessor.featurizer.window";
inline constexpr const char* kFilterbankTensor = "preprocessor.featurizer.fb";
inline constexpr const char* kDecoderLayer = "decoder.layer0";

// Layers inside one jasper block: a separable repeat r occupies ".mconv." indices 5r (depthwise),
// 5r + 1 (pointwise) and 5r + 2 (batch norm); a plain repeat 3r (conv) and 3r + 1 (batch norm).
inline constexpr int64_t kSeparableLayersPerRepeat = 5;
inline constexpr int64_t kPlainLayersPerRepeat = 3;

inline std::string block_prefix(int64_t block) {
    return "encoder.encoder." + std::to_string(block);
}
inline std::string mconv_layer(int64_t block, int64_t index) {
    return block_prefix(block) + ".mconv." + std::to_string(index);
}
inline std::string mconv_conv_layer(int64_t block, int64_t index) {
    return mconv_layer(block, index) + ".conv";
}
inline std::string residual_conv_layer(int64_t block) {
    return block_prefix(block) + ".res.0.0.conv";
}
inline std::string residual_batch_norm_layer(int64_t block) {
    return block_prefix(block) + ".res.0.1";
}

}  // namespace engine::models::marblenet_vad
