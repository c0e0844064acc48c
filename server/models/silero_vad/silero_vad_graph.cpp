// The layers of one Silero VAD evaluation, built from the engine's graph modules.
#include "models/silero_vad/silero_vad_graph.h"

#include <ggml.h>

#include "engine/modules/convolution.h"
#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/lstm_cell.h"
#include "models/silero_vad/silero_vad_architecture.h"

namespace engine::models::silero_vad {
namespace {

using modules::LogicalTensor;
using modules::ModuleBuildContext;
using modules::TensorShape;

// The input flag makes ggml's graph allocator give the tensor its own place at the start of the
// graph, so that data written before the run is not overlapped by another input.
LogicalTensor named_input(const ModuleBuildContext& ctx, const TensorShape& shape, const char* name) {
    LogicalTensor tensor = modules::new_logical_tensor(ctx, GGML_TYPE_F32, shape);
    ggml_set_name(tensor.tensor, name);
    ggml_set_input(tensor.tensor);
    return tensor;
}

// The output flag keeps the allocator from reusing the tensor's memory for later nodes. The
// magnitude, the convolution outputs and the LSTM input are returned without it, so their contents
// may be overwritten by the time a run ends.
LogicalTensor mark_output(const LogicalTensor& tensor, const char* name) {
    ggml_set_name(tensor.tensor, name);
    ggml_set_output(tensor.tensor);
    return tensor;
}

// ReLU(conv(x) + bias) with kernel 3 and padding 1.
LogicalTensor encoder_block(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t in_channels,
                            int64_t out_channels, int32_t stride, const LogicalTensor& weight,
                            const LogicalTensor& bias) {
    const modules::Conv1dModule conv({in_channels, out_channels, conv_kernel, stride, 1, 1, true});
    return modules::ReLUModule().build(ctx, conv.build(ctx, x, {weight, bias}));
}

}  // namespace

// This only describes the computation; nothing is evaluated here. The network keeps no memory of
// its own: the caller must feed hidden_out and cell_out of one window back as hidden_in and
// cell_in of the next, and zeros at the start of a recording. Rows of the batch are independent
// recordings or channels with separate state.
SileroChunkGraphTensors build_silero_chunk_graph(const ModuleBuildContext& ctx, const SileroBackendWeights& w,
                                                 int64_t batch) {
    SileroChunkGraphTensors g;
    // 576 samples per row: 64 of context, then the 512 new ones.
    g.input = named_input(ctx, {batch, 1, input_samples}, "silero_vad.input");
    g.hidden_in = named_input(ctx, {batch, n_hidden}, "silero_vad.hidden_in");
    g.cell_in = named_input(ctx, {batch, n_hidden}, "silero_vad.cell_in");

    // The STFT frames must cover the whole input, so the right edge is mirrored: [B, 1, 640].
    const LogicalTensor padded = modules::ReflectPad1dModule({0, stft_right_pad_samples}).build(ctx, g.input);
    // Real and imaginary parts of each bin as one strided convolution: [B, 2 n_freq, n_frames].
    const LogicalTensor spectrum =
        modules::Conv1dModule({1, 2 * n_freq, stft_kernel_samples, stft_hop_samples, 0, 1, false})
            .build(ctx, padded, {w.stft_conv_weight, std::nullopt});
    // |X| = sqrt(re^2 + im^2): [B, n_freq, n_frames].
    const LogicalTensor re = modules::SliceModule({1, 0, n_freq}).build(ctx, spectrum);
    // The 258 channels hold the real parts in 0 to 128 and the imaginary parts in 129 to 257; the
    // slice arguments are axis, start and length.
    const LogicalTensor im = modules::SliceModule({1, n_freq, n_freq}).build(ctx, spectrum);
    const LogicalTensor power = modules::AddModule().build(ctx, modules::MulModule().build(ctx, re, re),
                                                           modules::MulModule().build(ctx, im, im));
    // A sum of two squares is never negative, so the root needs no clamp.
    g.magnitude = modules::SqrtModule().build(ctx, power);

    // Encoder: [B, 128, 4] -> [B, 64, 2] -> [B, 64, 1] -> [B, 128, 1].
    g.conv1_out = encoder_block(ctx, g.magnitude, n_freq, n_conv1, 1, w.conv1_weight, w.conv1_bias);
    // Stride 2 halves the frames: with kernel 3 and padding 1, 4 frames give (4 + 2 - 3) / 2 + 1 =
    // 2 in integer division.
    g.conv2_out = encoder_block(ctx, g.conv1_out, n_conv1, n_conv2, 2, w.conv2_weight, w.conv2_bias);
    // The same formula takes 2 frames to 1. The reshape to [B, 128] below depends on this, so a
    // change to the window, hop or strides must still end in a single frame.
    g.conv3_out = encoder_block(ctx, g.conv2_out, n_conv2, n_conv3, 2, w.conv3_weight, w.conv3_bias);
    const LogicalTensor conv4_out = encoder_block(ctx, g.conv3_out, n_conv3, n_conv4, 1, w.conv4_weight, w.conv4_bias);

    // One time step per evaluation: the single remaining frame is the LSTM input [B, 128].
    const LogicalTensor last_frame = modules::SliceModule({2, 0, 1}).build(ctx, conv4_out);
    // ggml reshapes only contiguous tensors, and a slice may be a view into a larger one, hence
    // the materialize step first.
    g.lstm_input = modules::ReshapeModule(TensorShape{batch, n_conv4})
                       .build(ctx, modules::materialize_logical_tensor(ctx, last_frame));
    // The weights have 4 x 128 = 512 rows because the four gate computations of the cell are
    // stacked in one matrix.
    const modules::LSTMCellState state =
        modules::LSTMCellModule({n_conv4, n_hidden})
            .build(ctx, g.lstm_input, g.hidden_in, g.cell_in,
                   {w.lstm_cell_weight_ih, w.lstm_cell_weight_hh, w.lstm_cell_bias_ih, w.lstm_cell_bias_hh});
    g.hidden_out = mark_output(modules::materialize_logical_tensor(ctx, state.hidden), "silero_vad.hidden_out");
    // The decoder reads hidden_out but not this tensor, so a graph expanded from the probability
    // alone need not contain it; it has to be requested as well.
    g.cell_out = mark_output(modules::materialize_logical_tensor(ctx, state.cell), "silero_vad.cell_out");

    // Decoder: sigmoid(conv1x1(ReLU(h)) + bias) as [B, 128, 1] -> [B, 1, 1] -> [B, 1].
    const LogicalTensor activated = modules::ReshapeModule(TensorShape{batch, n_hidden, 1})
                                        .build(ctx, modules::ReLUModule().build(ctx, g.hidden_out));
    // With kernel 1 over a single frame, this is a dot product of the 128 hidden values with the
    // weights, plus one bias.
    const LogicalTensor logit = modules::Conv1dModule({n_hidden, 1, 1, 1, 0, 1, true})
                                    .build(ctx, activated, {w.final_conv_weight, w.final_conv_bias});
    const LogicalTensor probability = modules::SigmoidModule().build(ctx, logit);
    // One value between 0 and 1 per row. The mark goes on the reshaped tensor because that is the
    // one the caller reads.
    g.probability = mark_output(
        modules::ReshapeModule(TensorShape{batch, 1}).build(ctx, modules::materialize_logical_tensor(ctx, probability)),
        "silero_vad.probability");
    return g;
}

}  // namespace engine::models::silero_vad
