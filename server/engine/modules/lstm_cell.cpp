// The LSTM cell step built from the projection, slice and elementwise modules.
#include "engine/modules/lstm_cell.h"

#include <stdexcept>

#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/linear.h"
#include "engine/modules/module_support.h"

namespace engine::modules {

LSTMCellConfig::LSTMCellConfig(int64_t input, int64_t hidden) : input_size(input), hidden_size(hidden) {
    if (input_size <= 0 || hidden_size <= 0) {
        throw std::runtime_error("LSTMCellConfig dimensions must be positive");
    }
}

// Each tensor stacks four blocks of hidden_size rows, one per gate. For input 80 and hidden 256
// the weights are [1024, 80] and [1024, 256], and both biases are [1024].
void LSTMCellModule::check_weights(const LSTMCellWeights& weights) const {
    const int64_t gates = 4 * config_.hidden_size;
    weights.weight_ih.expect_shape(TensorShape{gates, config_.input_size}, "weight_ih");
    weights.weight_hh.expect_shape(TensorShape{gates, config_.hidden_size}, "weight_hh");
    weights.bias_ih.expect_shape(TensorShape{gates}, "bias_ih");
    weights.bias_hh.expect_shape(TensorShape{gates}, "bias_hh");
}

LSTMCellState LSTMCellModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                    const LogicalTensor& hidden, const LogicalTensor& cell,
                                    const LSTMCellWeights& weights) const {
    // The shapes are checked here, before the projection adds its nodes, although
    // build_from_projected checks most of them again for callers that enter there.
    detail::require_context(ctx);
    input.expect_rank_between(2, 2, "input");
    const int64_t batch = input.shape.dims[0];
    hidden.expect_shape(TensorShape{batch, config_.hidden_size}, "hidden");
    cell.expect_shape(TensorShape{batch, config_.hidden_size}, "cell");
    input.expect_shape(TensorShape{batch, config_.input_size}, "input");
    check_weights(weights);
    // The input's share of the gates depends on neither hidden nor cell, so it can be computed
    // ahead of the step and handed to build_from_projected.
    const LinearModule projection({config_.input_size, 4 * config_.hidden_size, true, 0});
    const LogicalTensor projected = projection.build(ctx, input, {weights.weight_ih, weights.bias_ih});
    return build_from_projected(ctx, projected, hidden, cell, weights);
}

LSTMCellState LSTMCellModule::build_from_projected(const ModuleBuildContext& ctx, const LogicalTensor& projected_input,
                                                   const LogicalTensor& hidden, const LogicalTensor& cell,
                                                   const LSTMCellWeights& weights) const {
    detail::require_context(ctx);
    const int64_t h = config_.hidden_size;
    hidden.expect_rank_between(2, 2, "hidden");
    // With no raw input at this entry, hidden supplies the batch size that the projected input and
    // the cell must match.
    const int64_t batch = hidden.shape.dims[0];
    projected_input.expect_shape(TensorShape{batch, 4 * h}, "projected_input");
    hidden.expect_shape(TensorShape{batch, h}, "hidden");
    cell.expect_shape(TensorShape{batch, h}, "cell");
    check_weights(weights);

    // This projection adds bias_hh, and the projected input already contains bias_ih, so the sum
    // below carries both biases.
    const LogicalTensor recurrent =
        LinearModule({h, 4 * h, true, 0}).build(ctx, hidden, {weights.weight_hh, weights.bias_hh});
    const LogicalTensor gates = AddModule().build(ctx, projected_input, recurrent);  // [B, 4H]
    // Cuts one gate as a view of columns block * h to block * h + h - 1. With h = 256 the four
    // blocks start at 0, 256, 512 and 768.
    const auto gate = [&](int64_t block) { return SliceModule({1, block * h, h}).build(ctx, gates); };
    // The block numbers must follow the row order of the weights: input gate, forget gate,
    // candidate, output gate. Swapped numbers would still pass the shape checks, as the blocks are
    // equally large.
    const LogicalTensor i = SigmoidModule().build(ctx, gate(0));
    const LogicalTensor f = SigmoidModule().build(ctx, gate(1));
    const LogicalTensor g = TanhModule().build(ctx, gate(2));
    const LogicalTensor o = SigmoidModule().build(ctx, gate(3));
    // The forget gate scales the old cell and the input gate scales the candidate. With f = 1 and
    // i = 0 the cell passes through unchanged.
    const LogicalTensor new_cell =
        AddModule().build(ctx, MulModule().build(ctx, f, cell), MulModule().build(ctx, i, g));
    // Reads the updated cell, not the one passed in, so it has to follow the cell update.
    const LogicalTensor new_hidden = MulModule().build(ctx, o, TanhModule().build(ctx, new_cell));
    return {new_hidden, new_cell};
}

}  // namespace engine::modules
