// The Silero VAD network as ggml graph nodes: one evaluation turns, per batch row, 64 carried samples
// and 512 new ones of 16 kHz audio plus the LSTM state into one speech probability and the next state.
// Pure: it adds nodes to the given context and does no I/O; the caller allocates and computes.
#pragma once

#include <cstdint>

#include "engine/modules/tensor_shape.h"
#include "models/silero_vad/silero_vad_weights.h"

namespace engine::models::silero_vad {

// Logical shapes for B rows, outermost first.
struct SileroChunkGraphTensors {
    modules::LogicalTensor input;        // F32 [B, 1, 576]: 64 carried samples, then 512 new ones
    modules::LogicalTensor hidden_in;    // F32 [B, 128]
    modules::LogicalTensor cell_in;      // F32 [B, 128]
    modules::LogicalTensor magnitude;    // [B, 129, 4]
    modules::LogicalTensor conv1_out;    // [B, 128, 4]
    modules::LogicalTensor conv2_out;    // [B, 64, 2]
    modules::LogicalTensor conv3_out;    // [B, 64, 1]
    modules::LogicalTensor lstm_input;   // [B, 128]
    modules::LogicalTensor hidden_out;   // [B, 128]
    modules::LogicalTensor cell_out;     // [B, 128]
    modules::LogicalTensor probability;  // [B, 1]
};

// Creates the three inputs (named "silero_vad.input", ".hidden_in", ".cell_in") and every layer; the
// state outputs and the probability are marked as graph outputs. `batch` must be at least 1.
SileroChunkGraphTensors build_silero_chunk_graph(const modules::ModuleBuildContext& ctx,
                                                 const SileroBackendWeights& weights, int64_t batch);

}  // namespace engine::models::silero_vad
