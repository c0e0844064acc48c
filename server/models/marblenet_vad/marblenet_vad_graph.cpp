// Graph construction of the MarbleNet classifier.
#include "models/marblenet_vad/marblenet_vad_graph.h"

#include <stdexcept>

#include <ggml.h>

#include "engine/modules/elementwise_modules.h"

namespace engine::models::marblenet_vad {

// Describes the classifier as ggml operations; nothing is computed here, since the caller expands,
// allocates and runs the graph later. Data passes through the blocks in order, each block chaining
// its convolutions with ReLU, and then through the decoder. Every convolution goes through one
// function, which picks the depthwise or the regular module from the layer's channel and group
// counts. The layers' weight tensors must already exist in the backend store.
modules::LogicalTensor build_marblenet_conv(const modules::ModuleBuildContext& ctx, const modules::LogicalTensor& input,
                                            const MarbleNetConvLayer& layer) {
    const auto stride = static_cast<int32_t>(layer.stride);
    const auto padding = static_cast<int32_t>(layer.padding);
    const auto dilation = static_cast<int32_t>(layer.dilation);
    if (layer.in_channels == layer.groups && layer.out_channels == layer.groups) {
        const modules::DepthwiseConv1dConfig config(layer.groups, layer.kernel_size, stride, padding, dilation,
                                                    layer.has_bias);
        return modules::DepthwiseConv1dModule(config).build(ctx, input, layer.weights);
    }
    // Neither depthwise nor plain: 64 inputs, 128 outputs and 64 groups end here, because the
    // output count differs from the groups.
    if (layer.groups != 1) {
        throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
    }
    const modules::Conv1dConfig config(layer.in_channels, layer.out_channels, layer.kernel_size, stride, padding,
                                       dilation, layer.has_bias);
    return modules::Conv1dModule(config).build(ctx, input, layer.weights);
}

// `separable` decides which of the two repeat lists is read; the other is ignored. `input` is kept
// apart from `x` because the residual branch starts from the block's input again.
modules::LogicalTensor build_marblenet_block(const modules::ModuleBuildContext& ctx,
                                             const modules::LogicalTensor& input, const MarbleNetBackendBlock& block) {
    const modules::ReLUModule relu;
    modules::LogicalTensor x = input;
    if (block.separable) {
        for (size_t i = 0; i < block.separable_repeats.size(); ++i) {
            // x = pointwise(depthwise(x)), [1, C, T] -> [1, filters, T / stride]
            x = build_marblenet_conv(ctx, x, block.separable_repeats[i].depthwise);
            x = build_marblenet_conv(ctx, x, block.separable_repeats[i].pointwise);
            // The last repeat gets no ReLU here, since the closing one must come after the
            // residual sum. Three repeats have it after the first two, a single repeat has none.
            if (i + 1 < block.separable_repeats.size()) {
                x = relu.build(ctx, x);
            }
        }
    } else {
        for (size_t i = 0; i < block.conv_repeats.size(); ++i) {
            x = build_marblenet_conv(ctx, x, block.conv_repeats[i]);
            if (i + 1 < block.conv_repeats.size()) {
                x = relu.build(ctx, x);
            }
        }
    }
    if (block.residual) {
        // x = x + conv1x1(input): the block's input projected to its output channels.
        const modules::LogicalTensor residual = build_marblenet_conv(ctx, input, block.residual_conv);
        // The sum is elementwise, so the projection has to end with the channels and frames of the
        // main path, its stride included.
        x = modules::ResidualAddModule().build(ctx, x, residual);
    }
    return relu.build(ctx, x);
}

modules::LogicalTensor build_marblenet_logits(const modules::ModuleBuildContext& ctx,
                                              const modules::LogicalTensor& features,
                                              const MarbleNetBackendWeights& weights) {
    modules::LogicalTensor x = features;
    for (const MarbleNetBackendBlock& block : weights.blocks) {
        x = build_marblenet_block(ctx, x, block);
    }
    // [1, classes, T_out]
    const modules::LogicalTensor logits = build_marblenet_conv(ctx, x, weights.decoder);
    // Sizes are read from the built tensor, so they already reflect every stride and padding.
    const int64_t classes = logits.shape.at(1);
    const int64_t out_frames = logits.shape.at(2);
    // ne [T_out, classes, 1] -> ne [classes, T_out, 1]: one row of class scores per frame.
    ggml_tensor* rows = ggml_cont(ctx.ggml, ggml_permute(ctx.ggml, logits.tensor, 1, 0, 2, 3));
    // The permutation alone only changes strides; ggml_cont writes the values out in the new
    // order, which a raw byte readback depends on. With 2 classes and 3 frames, a0 a1 a2 b0 b1 b2
    // becomes a0 b0 a1 b1 a2 b2.
    return modules::wrap_logical_tensor(rows, modules::TensorShape{1, out_frames, classes}, GGML_TYPE_F32);
}

}  // namespace engine::models::marblenet_vad
