// The published SenseVoice-Small architecture and the names of its tensors. The loader accepts only
// this shape of model, so every size the graph and the decoder rely on is a named constant here, and
// the tensor names of one SAN-M block live in one table used by the asset checks and the encoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::community_models::sense_asr {

inline constexpr std::string_view kFamily = "sense_asr";
inline constexpr std::string_view kDefaultArchitecture = "sensevoice-small";

inline constexpr int64_t kInputSize = 560;  // 80 mels x 7 stacked frames
inline constexpr int64_t kOutputSize = 512;
inline constexpr int64_t kAttentionHeads = 4;
inline constexpr int64_t kLinearUnits = 4 * kOutputSize;
inline constexpr int64_t kNumBlocks = 50;  // the input block plus 49
inline constexpr int64_t kTpBlocks = 20;
inline constexpr int64_t kKernelSize = 11;
inline constexpr int64_t kVocabSize = 25055;
inline constexpr int64_t kBlankId = 0;
inline constexpr int64_t kPositionalCapacity = 2048;
inline constexpr int64_t kQueryEmbeddingRows = 16;

inline constexpr float kLayerNormEpsilon = 1e-5f;
inline constexpr int64_t kEncoderGraphNodes = 32768;
inline constexpr uint64_t kWeightContextBytes = 64ull << 20;
inline constexpr uint64_t kDefaultGraphArenaBytes = 1024ull << 20;

inline constexpr const char* kEmbedTensor = "embed.weight";
inline constexpr const char* kInputBlockPrefix = "encoder.encoders0.0";
inline constexpr const char* kMainBlockPrefix = "encoder.encoders.";
inline constexpr const char* kTpBlockPrefix = "encoder.tp_encoders.";
inline constexpr const char* kAfterNormWeight = "encoder.after_norm.weight";
inline constexpr const char* kAfterNormBias = "encoder.after_norm.bias";
inline constexpr const char* kTpNormWeight = "encoder.tp_norm.weight";
inline constexpr const char* kTpNormBias = "encoder.tp_norm.bias";
inline constexpr const char* kCtcPrefix = "ctc.ctc_lo";

// How a block tensor is stored on the backend: matrices in the session's storage type, the rest f32.
enum class BlockTensorStorage { matrix, f32 };

// Which logical dimension a block tensor takes; resolved against a block's input width.
enum class BlockDim { input, model, ff, kernel, model3 };

struct BlockTensorSpec {
    std::string_view suffix;  // appended to the block prefix
    BlockDim outer;
    BlockDim inner;  // equal to `outer` with rank 1 (see `rank`)
    int32_t rank;
    BlockTensorStorage storage;
};

// The thirteen tensors of one SAN-M block, in registration order.
inline constexpr std::array<BlockTensorSpec, 13> kBlockTensors{{
    {".norm1.weight", BlockDim::input, BlockDim::input, 1, BlockTensorStorage::f32},
    {".norm1.bias", BlockDim::input, BlockDim::input, 1, BlockTensorStorage::f32},
    {".self_attn.linear_q_k_v.weight", BlockDim::model3, BlockDim::input, 2, BlockTensorStorage::matrix},
    {".self_attn.linear_q_k_v.bias", BlockDim::model3, BlockDim::model3, 1, BlockTensorStorage::f32},
    {".self_attn.linear_out.weight", BlockDim::model, BlockDim::model, 2, BlockTensorStorage::matrix},
    {".self_attn.linear_out.bias", BlockDim::model, BlockDim::model, 1, BlockTensorStorage::f32},
    {".self_attn.fsmn_block.weight", BlockDim::kernel, BlockDim::model, 2, BlockTensorStorage::f32},
    {".feed_forward.w_1.weight", BlockDim::ff, BlockDim::model, 2, BlockTensorStorage::matrix},
    {".feed_forward.w_1.bias", BlockDim::ff, BlockDim::ff, 1, BlockTensorStorage::f32},
    {".feed_forward.w_2.weight", BlockDim::model, BlockDim::ff, 2, BlockTensorStorage::matrix},
    {".feed_forward.w_2.bias", BlockDim::model, BlockDim::model, 1, BlockTensorStorage::f32},
    {".norm2.weight", BlockDim::model, BlockDim::model, 1, BlockTensorStorage::f32},
    {".norm2.bias", BlockDim::model, BlockDim::model, 1, BlockTensorStorage::f32},
}};

// "encoder.encoders." + 7 -> "encoder.encoders.7"
inline std::string block_prefix(const char* stack, int64_t index) {
    return stack + std::to_string(index);
}

}  // namespace engine::community_models::sense_asr
