// The tail sections' graphs: causal histories joined and overlaps added inside the graph.
#include "models/mimi/mimi_tail_graph.h"

#include <stdexcept>

#include "engine/modules/convolution.h"
#include "engine/modules/elementwise_modules.h"
#include "engine/runtime/tensor_io.h"

namespace engine::models::mimi {
namespace {

using modules::LogicalTensor;
using modules::ModuleBuildContext;
using modules::TensorShape;

// Builds a fixed-size graph for one section of the convolutional tail and reruns it chunk by
// chunk. The constructor chains causal convolutions, upsampling stages and residual units, and
// wherever one needs earlier frames it registers a pair of tensors in carried_, the state going in
// and the state coming out. run copies the caller's MimiDecoderState into the in tensors,
// computes, and copies the out tensors back into the same vectors. Between runs the stream lives
// in that state alone, so chunks must run in stream order, each with the state the previous one
// left.
constexpr MimiGraphMessages kTailMessages{"Failed to initialize Mimi tail graph context",
                                          "Mimi tail graph allocation failed"};

// The input mark makes the allocator place the tensor before the graph's nodes, but its memory may
// serve later nodes once its last reader is done. That is why run writes it again before every
// compute.
LogicalTensor new_input(const ModuleBuildContext& ctx, int64_t channels, int64_t frames) {
    LogicalTensor input = modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape{1, channels, frames});
    ggml_set_input(input.tensor);
    return input;
}

// A causal convolution on the stream: the carried history (the last kernel - 1 frames seen) in front of
// the chunk; the new history, the end of that join, leaves as a graph output.
LogicalTensor causal_conv(const ModuleBuildContext& ctx, const LogicalTensor& x, const modules::LinearWeights& weights,
                          int64_t in_channels, int64_t out_channels, int64_t kernel, LogicalTensor& history_in,
                          LogicalTensor& history_out) {
    // Stride 1 and no padding: the history supplies the left context, so n frames in give n frames
    // out. With kernel 3, history [a, b] and chunk [c], the join [a, b, c] yields one frame and
    // the next history is [b, c], so a chunk shorter than the history works too.
    const modules::Conv1dConfig config(in_channels, out_channels, kernel, 1, 0, 1, weights.bias.has_value());
    history_in = new_input(ctx, in_channels, kernel - 1);
    const modules::ConvStreamOutput streamed =
        modules::Conv1dModule(config).build_streaming(ctx, history_in, x, {weights.weight, weights.bias});
    history_out = streamed.next_history;
    ggml_set_output(history_out.tensor);
    return streamed.output;
}

// ELU, then a transposed convolution whose head gets the carried overlap and whose tail (bias taken out,
// so that the bias is counted once) is carried on: [1, IC, n] -> [1, OC, n stride].
LogicalTensor upsampling_stage(const ModuleBuildContext& ctx, const LogicalTensor& x,
                               const modules::LinearWeights& weights, const MimiDecoderStage& stage,
                               LogicalTensor& overlap_in, LogicalTensor& overlap_out) {
    const int64_t in_channels = x.shape.dims[1];
    const modules::ConvTranspose1dConfig config(in_channels, stage.out_channels, stage.kernel_size, stage.stride, 0, 1,
                                                weights.bias.has_value());
    // The full result has (n - 1) stride + kernel frames, which is n stride for the head plus
    // kernel - stride that later input still adds to. With stride 4, kernel 8 and n = 5 that is 24
    // frames: 20 leave now and 4 are carried.
    overlap_in = new_input(ctx, stage.out_channels, stage.kernel_size - stage.stride);
    const modules::ConvTransposeStreamOutput streamed = modules::ConvTranspose1dModule(config).build_streaming(
        ctx, modules::ELUModule().build(ctx, x), {weights.weight, weights.bias}, overlap_in);
    overlap_out = streamed.tail;
    ggml_set_output(overlap_out.tensor);
    return streamed.head;
}

// x + conv3(ELU(conv1(ELU(x)))): conv1 causal with kernel 3 (its history carried), conv3 1x1.
LogicalTensor residual_unit(const ModuleBuildContext& ctx, const LogicalTensor& x, const SEANetResBlockWeights& weights,
                            int64_t dim, LogicalTensor& history_in, LogicalTensor& history_out) {
    const int64_t hidden = dim / 2;
    const LogicalTensor activated = modules::ELUModule().build(ctx, x);
    // The join sees the activated signal, so the carried history holds frames after the ELU, not
    // raw x; whatever fills this record of the state must store the same.
    const LogicalTensor h = modules::ELUModule().build(
        ctx, causal_conv(ctx, activated, weights.conv1, dim, hidden, kMimiResidualKernel, history_in, history_out));
    // Kernel 1 looks at no earlier frame, so this convolution carries nothing; it brings the
    // hidden channels back to dim so that the sum with x fits.
    const LogicalTensor z = modules::Conv1dModule({hidden, dim, 1, 1, 0, 1, weights.conv3.bias.has_value()})
                                .build(ctx, h, {weights.conv3.weight, weights.conv3.bias});
    return modules::ResidualAddModule().build(ctx, x, z);
}

}  // namespace

// Returns a reference into the caller's state, so run reads and later overwrites the same vector.
// The stage index matters for overlaps and residual histories alone, where .at throws if it is out
// of range; output_history leaves the switch for the final return.
std::vector<float>& MimiTailGraph::carried_values(MimiDecoderState& state, Carried what, size_t stage) {
    switch (what) {
        case Carried::input_history:
            return state.input_history.history;
        case Carried::stage_overlap:
            return state.stage_overlaps.at(stage).buffer;
        case Carried::residual_history:
            return state.residual_first.at(stage).history;
        case Carried::output_history:
            break;
    }
    return state.output_history.history;
}

// The backend is kept by reference and must outlive this object. The section fixes the input
// channels and the chain of layers, and frames fixes the tensor shapes, so another chunk size
// needs another instance.
MimiTailGraph::MimiTailGraph(const runtime::SessionBackend& backend, runtime::BackendKind kind,
                             const MimiDecoderWeights& weights, const MimiDecoderDimensions& dimensions,
                             MimiTailSection section, int64_t frames, uint64_t context_bytes)
    : backend_(backend), frames_(frames) {
    if (frames < 1) {
        throw std::runtime_error("Mimi tail graph requires positive frames");
    }
    const bool upper = section == MimiTailSection::upper;
    in_channels_ = upper ? dimensions.d_model : kMimiDecoderStages[1].out_channels;
    const std::array<const modules::LinearWeights*, 3> convtr{&weights.convtr2, &weights.convtr5, &weights.convtr8};
    const std::array<const SEANetResBlockWeights*, 3> blocks{&weights.block3, &weights.block6, &weights.block9};
    build_mimi_graph(
        graph_, backend.backend.get(), kind, context_bytes, "mimi_tail_graph", kTailMessages,
        [&](const ModuleBuildContext& ctx) {
            carried_.clear();
            carried_.reserve(8);  // at most five per section: no reallocation under a reference
            // Registers a pair with empty tensors and hands it out by reference; the layer builder
            // called next fills in both ends.
            const auto carry = [&](Carried what, size_t stage) -> CarriedTensors& {
                carried_.push_back({what, stage, {}, {}});
                return carried_.back();
            };
            graph_.input = new_input(ctx, in_channels_, frames);
            LogicalTensor x = graph_.input;
            // Extends x by one stage. The overlap lies before the residual unit, so that unit sees
            // only finished frames, with the previous chunk's share already added.
            const auto stage = [&](size_t i) {
                CarriedTensors& overlap = carry(Carried::stage_overlap, i);
                x = upsampling_stage(ctx, x, *convtr[i], kMimiDecoderStages[i], overlap.in, overlap.out);
                CarriedTensors& history = carry(Carried::residual_history, i);
                x = residual_unit(ctx, x, *blocks[i], kMimiDecoderStages[i].out_channels, history.in, history.out);
            };
            if (upper) {
                const int64_t d = dimensions.d_model;
                CarriedTensors& history = carry(Carried::input_history, 0);
                x = causal_conv(ctx, x, weights.conv0, d, d, kMimiInputConvKernel, history.in, history.out);
                stage(0);
                stage(1);
            } else {
                stage(2);
                CarriedTensors& history = carry(Carried::output_history, 0);
                x = causal_conv(ctx, modules::ELUModule().build(ctx, x), weights.conv11,
                                kMimiDecoderStages[2].out_channels, 1, kMimiOutputConvKernel, history.in, history.out);
            }
            graph_.output = modules::materialize_logical_tensor(ctx, x);
            ggml_set_output(graph_.output.tensor);
            // The carried state first: the graph then copies each piece right after the node it comes
            // from, and the allocator can reuse that node's memory before the section ends.
            std::vector<ggml_tensor*> outputs;
            for (const CarriedTensors& pair : carried_) {
                outputs.push_back(pair.out.tensor);
            }
            outputs.push_back(graph_.output.tensor);
            return outputs;
        });
}

void MimiTailGraph::run(const std::vector<float>& input, MimiDecoderState& state, std::vector<float>& output) {
    // All sizes are checked before the first write, so a state set up for other dimensions is
    // refused while it is still intact.
    bool sizes_match = static_cast<int64_t>(input.size()) == in_channels_ * frames_;
    for (const CarriedTensors& pair : carried_) {
        sizes_match = sizes_match && carried_values(state, pair.what, pair.stage).size() ==
                                         static_cast<size_t>(ggml_nelements(pair.in.tensor));
    }
    if (!sizes_match) {
        throw std::runtime_error("Mimi tail graph input size mismatch");
    }
    runtime::write_tensor_f32(graph_.input, input);
    for (const CarriedTensors& pair : carried_) {
        runtime::write_tensor_f32(pair.in, carried_values(state, pair.what, pair.stage));
    }
    compute_mimi_graph(backend_, graph_.graph, "Mimi tail graph");
    runtime::read_tensor_f32(graph_.output.tensor, output);
    // Reached only after a successful compute, so a failed one leaves the caller's state as it
    // was. Each out tensor is as large as its in tensor, so the vectors pass the size check of the
    // next run.
    for (const CarriedTensors& pair : carried_) {
        runtime::read_tensor_f32(pair.out.tensor, carried_values(state, pair.what, pair.stage));
    }
}

}  // namespace engine::models::mimi
