// One step of an LSTM cell as graph nodes, with the input projection optionally done beforehand so a
// caller can project many steps at once and run only the recurrent part per step.
//
// Shapes are logical (outermost first): input [B, I], hidden and cell [B, H]. The 4H gate rows are the
// blocks input, forget, cell candidate, output. Both biases are always applied. Builds check every
// shape before adding nodes and throw std::runtime_error; builders keep no state.
#pragma once

#include <cstdint>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct LSTMCellConfig {
    // Throws "LSTMCellConfig dimensions must be positive".
    LSTMCellConfig(int64_t input_size, int64_t hidden_size);
    int64_t input_size;   // I
    int64_t hidden_size;  // H
};

struct LSTMCellWeights {
    LogicalTensor weight_ih;  // [4H, I]
    LogicalTensor weight_hh;  // [4H, H]
    LogicalTensor bias_ih;    // [4H]
    LogicalTensor bias_hh;    // [4H]
};

struct LSTMCellState {
    LogicalTensor hidden;  // [B, H], F32
    LogicalTensor cell;    // [B, H], F32
};

// c' = f c + i g, h' = o tanh(c') with i, f, o = sigmoid and g = tanh of the gate blocks of
// x W_ih^T + b_ih + h W_hh^T + b_hh.
class LSTMCellModule {
public:
    explicit LSTMCellModule(LSTMCellConfig config) : config_(config) {}
    LSTMCellState build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& hidden,
                        const LogicalTensor& cell, const LSTMCellWeights& weights) const;
    // The step from an input already projected to the gate width: projected_input [B, 4H] = x W_ih^T + b_ih.
    LSTMCellState build_from_projected(const ModuleBuildContext& ctx, const LogicalTensor& projected_input,
                                       const LogicalTensor& hidden, const LogicalTensor& cell,
                                       const LSTMCellWeights& weights) const;
    void check_weights(const LSTMCellWeights& weights) const;

private:
    LSTMCellConfig config_;
};

}  // namespace engine::modules
