// The staged Mimi decoder's transformer: one graph for a fixed chunk of T frames whose attention sees
// the chunk and a sliding window of past frames kept in backend tensors, plus the two builders other
// Mimi graphs share (the window mask and the split of a packed attention projection).
//
// Cache: C = W - 1 past frames (W the attention window), so a query at chunk frame r sees back to
// frame r - W + 1 whatever the chunk length, and any chunking of a stream gives the attention of one
// pass over it. Past frames occupy the last valid_past of the C slots, oldest first; the window slides
// by device-side copies between views prepared at construction (the chunk's newest min(T, C) frames in,
// as many oldest out), and the mask is rewritten only while the cache fills. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modules/streaming_transformer.h"
#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_graph_holder.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

// T x (C + T) additive mask: 0 where query row r (key index C + r) may see key k, -infinity elsewhere.
// Visible: max(0, C - n, C + r - W + 1) <= k <= C + r. Throws "Mimi transformer attention mask received
// invalid dimensions" for C < n, T < 1, C < 0 or n < 0.
std::vector<float> build_window_attention_mask(int64_t query_frames, int64_t past_slots, int64_t context,
                                               int64_t valid_past);

// Query, key and value weights as row views [h, h] of a packed [3h, h] projection (no copy, no biases).
// Throws "Packed attention weight must have shape [3 * hidden_size, hidden_size]".
modules::AttentionWeights split_packed_attention_weight(const modules::ModuleBuildContext& module_context,
                                                        const modules::LogicalTensor& packed_weight,
                                                        int64_t hidden_size);

// The block weights of one layer: the split projection, the output projection, norms, feed-forward
// and layer scales.
modules::StreamingTransformerEncoderBlockWeights transformer_block_weights(
    const modules::ModuleBuildContext& module_context, const TransformerLayerWeights& layer, int64_t hidden_size);

class MimiTransformerRuntime {
public:
    // layers: the decoder transformer's layer weights (at least dimensions.num_layers, else an
    // out-of-range error). Throws "Failed to initialize Mimi transformer runtime context", "Mimi
    // transformer context tensor allocation failed", "Mimi transformer graph allocation failed".
    MimiTransformerRuntime(const runtime::SessionBackend& backend, uint64_t context_bytes,
                           runtime::BackendKind backend_kind, const std::vector<TransformerLayerWeights>& layers,
                           const MimiDecoderDimensions& dimensions, int64_t frames, int64_t context);
    ~MimiTransformerRuntime();
    MimiTransformerRuntime(const MimiTransformerRuntime&) = delete;
    MimiTransformerRuntime& operator=(const MimiTransformerRuntime&) = delete;

    // Starts a stream at `start_position`: no valid past, past keys and values zeroed.
    void reset(int64_t start_position);
    // input: d_model x T channel-major; output receives d_model x T. Throws "MimiTransformerRuntime input
    // size mismatch", "MimiTransformerRuntime must be reset before run" (both before any write: cache,
    // position and level unchanged) and "Mimi transformer compute failed: <status>".
    void run(const std::vector<float>& input, std::vector<float>& output);

    int64_t frames() const { return frames_; }
    int64_t capacity() const { return capacity_; }
    int64_t position() const { return position_; }
    int64_t valid_past() const { return valid_past_; }

private:
    struct Impl;
    const runtime::SessionBackend& backend_;
    int64_t frames_ = 0;
    int64_t capacity_ = 0;
    int64_t position_ = 0;
    int64_t valid_past_ = 0;
    int64_t loaded_level_ = -1;
    bool ready_ = false;
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::models::mimi
