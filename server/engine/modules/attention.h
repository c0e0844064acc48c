// Multi-head self-attention with rotary positions and an optional prefix of earlier keys and values
// (the streaming form: the prefix comes from a key/value cache), returning the new keys and values so
// the caller can append them to its cache; and the unmasked self-attention of encoders whose queries,
// keys and values come out of one packed projection.
//
// Shapes are logical (outermost first): B batch, T new positions, P prefix positions, H heads, D = C / H.
// Prefix tensors and the returned keys and values use the configured layout, [B, H, *, D] (BHTD) or
// [B, *, H, D] (BTHD). Builds throw std::runtime_error; nodes made before a failure stay in the context.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/modules/linear.h"
#include "engine/modules/tensor_shape.h"

namespace engine::modules {

// Values of AttentionConfig::prefix_layout; any value other than BHTD means BTHD.
inline constexpr int32_t kPrefixLayoutBTHD = 0;
inline constexpr int32_t kPrefixLayoutBHTD = 1;

struct AttentionConfig {
    // Throws "AttentionConfig.hidden_size must be positive", "AttentionConfig.num_heads must be positive",
    // "AttentionConfig.hidden_size must be divisible by num_heads".
    AttentionConfig(int64_t hidden_size, int64_t num_heads, bool use_bias = true, int32_t projection_precision = 0,
                    int32_t attention_precision = 0, int32_t prefix_layout = kPrefixLayoutBTHD);
    int64_t hidden_size;           // C
    int64_t num_heads;             // H
    bool use_bias;                 // the four projections add a bias
    int32_t projection_precision;  // LinearConfig::precision of the projections
    int32_t attention_precision;   // when not 0, set on the score and weighted-sum products
    int32_t prefix_layout;         // kPrefixLayoutBHTD or BTHD
};

// Four C-to-C projections (weight [C, C], optional bias [C]).
struct AttentionWeights {
    LinearWeights q_proj, k_proj, v_proj, out_proj;
};

struct StreamingLayerOutput {
    LogicalTensor output;  // [B, T, C]
    LogicalTensor key;     // rotated keys of the T new positions, in the prefix layout
    LogicalTensor value;   // values of the T new positions, in the prefix layout
};

// A key/value cache that a graph writes its new positions into and attends over in place: keys and
// values [1, S, H, D] F32 dense (S cache rows, row-major by position), the I64 cache row of each new
// position [T], and how many leading rows the attention reads. Reading the cache where it lies spares
// the copy of every earlier key and value that joining a prefix takes.
struct AttentionCache {
    LogicalTensor key;
    LogicalTensor value;
    LogicalTensor rows;
    int64_t attended_rows = 0;  // 1 .. S; every row written must lie below it
};

// On the CPU, for batch 1 with an F32 mask (one matrix for every head) and heads a multiple of 16 wide,
// when the cached attention runs at a level within the cap (ggml-ext/cached_attention.h), one node attends
// the prefix or cache rows and the new rows where they lie, each query only over its mask's finite span;
// a BHTD prefix, other masks and other backends take ggml's products and masked softmax.
struct StreamingSelfAttentionModule {
    // positions: I32 [T], the absolute position of each new step. mask: added to the scaled scores
    // [B, H, T, P + T] (F32 or F16, innermost size P + T, at least T rows, heads and batch broadcast);
    // without one, query i attends keys 0 .. P + i.
    static StreamingLayerOutput build(const AttentionConfig& config, const ModuleBuildContext& ctx,
                                      const LogicalTensor& input, const LogicalTensor& positions,
                                      const AttentionWeights& weights, const std::optional<LogicalTensor>& prefix_key,
                                      const std::optional<LogicalTensor>& prefix_value,
                                      const std::optional<LogicalTensor>& mask);
    // Batch 1 over a cache: the rotated new keys and the new values are written into their cache rows,
    // then the queries attend the first attended_rows rows. mask: added to the scaled scores
    // [1, H, T, attended_rows], as above. The returned key and value are the whole caches after the
    // write. Throws "Streaming self-attention over a cache requires batch 1", the cache shape messages
    // ("key_cache", "value_cache"), "Streaming self-attention caches must be dense F32", "Streaming
    // self-attention cache rows must be I64 with one row per new position", "Streaming self-attention attended rows
    // must lie within the cache" and the mask message.
    static StreamingLayerOutput build_over_cache(const AttentionConfig& config, const ModuleBuildContext& ctx,
                                                 const LogicalTensor& input, const LogicalTensor& positions,
                                                 const AttentionWeights& weights, const AttentionCache& cache,
                                                 const LogicalTensor& mask);
};

// Unmasked multi-head self-attention over one packed projection of queries, keys and values, as SAN-M
// encoders compute it. qkv [T, 3C] holds the queries in columns [0, C), the keys in [C, 2C) and the
// values in [2C, 3C), each split into H heads of D consecutive columns. The result [T, C] F32 holds, for
// each head and position t, the sum over s of softmax_s(q_t . k_s / sqrtf(D)) v_s, heads side by side.
// Only config.hidden_size and config.num_heads are read.
//
// On the CPU, when the packed attention runs at a level within the cap (ggml-ext/packed_attention.h) and
// D is a multiple of 64, one node reads the heads in place and computes the scores as small matrix
// products; otherwise ggml's flash attention at float32 precision reads them through strided views, one
// query row at a time. Either way no head is copied and the T x T scores are never held whole. Throws the
// "qkv" rank and last-dimension messages and "Packed self-attention qkv must be F32".
struct PackedSelfAttentionModule {
    static LogicalTensor build(const AttentionConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& qkv);
};

// Rotates adjacent pairs (2i, 2i + 1) of x [B, T, H, D] by position * 10000^(-2i / D); same shape.
// Throws "Streaming attention RoPE positions must be GGML_TYPE_I32", the positions shape message, the input
// last-dimension message when D is not x's head width, and "Streaming attention RoPE head width must be even".
LogicalTensor apply_streaming_rope(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                   const LogicalTensor& positions, int64_t head_dim);

}  // namespace engine::modules
