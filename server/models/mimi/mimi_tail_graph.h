// The decoder's convolutional tail as two graphs that carry the stream state themselves.
//
// The upper section takes [d_model, n] transformer frames through the input convolution and stages 0
// and 1 to [128, 30 n]; the lower section takes [128, m] of that through stage 2 and the output
// convolution to 120 m / 30 = 4 m samples. Each causal convolution joins its history to the chunk inside
// the graph and each transposed convolution adds the carried overlap to its head there, so a chunk costs
// one computation per section instead of one per layer with host copies between them. The carried
// state (histories and overlaps, a few thousand values) enters as graph inputs and leaves as graph
// outputs, read back into the caller's MimiDecoderState after every run; the overlap is added onto the
// biased head and the bias taken out of the carried tail, so chunked and one-pass decoding agree.
//
// Built for one chunk size and rerun; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_conv_runtimes.h"
#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_decoder_runtime.h"
#include "models/mimi/mimi_graph_holder.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

enum class MimiTailSection {
    upper,  // input convolution, stages 0 and 1: [d_model, n] -> [128, 30 n]
    lower,  // stage 2, ELU and the output convolution: [128, m] -> [1, 4 m]
};

class MimiTailGraph {
public:
    // frames: input frames per run (n or m). Throws "Mimi tail graph requires positive frames", "Failed to
    // initialize Mimi tail graph context", "Mimi tail graph allocation failed" and the modules' errors.
    MimiTailGraph(const runtime::SessionBackend& backend, runtime::BackendKind kind, const MimiDecoderWeights& weights,
                  const MimiDecoderDimensions& dimensions, MimiTailSection section, int64_t frames,
                  uint64_t context_bytes);

    // input: channels x frames, channel-major; `output` is replaced by the section's result, channel-major.
    // The section's part of `state` goes in and comes back advanced. Throws "Mimi tail graph input size
    // mismatch" before computing (state unchanged) and "Mimi tail graph compute failed: <status>".
    void run(const std::vector<float>& input, MimiDecoderState& state, std::vector<float>& output);

    int64_t frames() const { return frames_; }

private:
    // Which record of MimiDecoderState a carried tensor pair holds.
    enum class Carried { input_history, stage_overlap, residual_history, output_history };
    struct CarriedTensors {
        Carried what;
        size_t stage;
        modules::LogicalTensor in;
        modules::LogicalTensor out;
    };
    static std::vector<float>& carried_values(MimiDecoderState& state, Carried what, size_t stage);

    const runtime::SessionBackend& backend_;
    int64_t frames_ = 0;
    int64_t in_channels_ = 0;
    MimiGraphHolder graph_;
    std::vector<CarriedTensors> carried_;
};

}  // namespace engine::models::mimi
