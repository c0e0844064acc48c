// The whole Mimi decoder as one graph for a fixed number of latent steps: the decoding strategy for
// devices other than the CPU, where many small graphs cost more than one large one.
//
// No state is carried inside the graph: causal convolutions pad with zeros, every transposed
// convolution produces its full length, the upsampling's overhang is cut right after it and the three
// stages' overhang (144 samples) once at the end. The transformer attends over a zero prefix of
// max(0, 250 - T) frames that the mask hides, so its shapes match the streaming runtime's.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_graph_holder.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

class MimiFullDecoderGraph {
public:
    // context_bytes: the conv, transformer and tail context sizes together. Throws "Mimi full decoder
    // runtime requires positive dimensions", "Failed to initialize Mimi full decoder runtime context",
    // "Mimi full decoder runtime trim exceeds output frames", "Mimi full decoder graph allocation failed",
    // an out-of-range error for missing transformer layers and the modules' errors.
    MimiFullDecoderGraph(const runtime::SessionBackend& backend, runtime::BackendKind kind,
                         const MimiDecoderWeights& weights, const MimiDecoderDimensions& dimensions, int64_t steps,
                         uint64_t context_bytes);

    // packed: latent_size x steps channel-major; out is replaced by 120 S steps samples. Throws "Mimi full
    // decoder runtime input size mismatch" and "Mimi full decoder compute failed: <status>".
    void run(const std::vector<float>& packed, std::vector<float>& out);

    int64_t steps() const { return steps_; }
    int64_t prefix_frames() const { return prefix_frames_; }

private:
    const runtime::SessionBackend& backend_;
    MimiDecoderDimensions dimensions_;
    int64_t steps_ = 0;
    int64_t frames_ = 0;
    int64_t prefix_frames_ = 0;
    MimiGraphHolder graph_;
    modules::LogicalTensor positions_;
    modules::LogicalTensor mask_;
    std::vector<modules::LogicalTensor> prefix_keys_;
    std::vector<modules::LogicalTensor> prefix_values_;
};

}  // namespace engine::models::mimi
