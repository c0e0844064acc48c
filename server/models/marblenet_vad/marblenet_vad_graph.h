// The MarbleNet encoder and classifier as ggml graph-building functions: no I/O and no state. The
// layers they read are the backend form of a checkpoint, with every batch norm already folded into the
// convolution before it.
//
// Shapes are logical, outermost first: the input is [1, n_mels, frames] (time innermost) and the
// logits are [1, classes, output_frames], where output_frames follows from the convolutions' length
// rule (frames + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1 applied layer by layer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/backend_weight_store.h"
#include "engine/modules/convolution.h"
#include "engine/modules/tensor_shape.h"

namespace engine::models::marblenet_vad {

// One convolution ready for the graph. `weights` holds weight [out_channels, in_channels / groups,
// kernel_size] and, when has_bias, an F32 bias [out_channels]; the tensors live in the weight store.
struct MarbleNetConvLayer {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int64_t stride = 0;
    int64_t dilation = 0;
    int64_t padding = 0;
    int64_t groups = 0;
    bool has_bias = false;
    modules::ConvWeights weights;
};

struct MarbleNetBackendSeparableRepeat {
    MarbleNetConvLayer depthwise;  // as stored
    MarbleNetConvLayer pointwise;  // with the repeat's batch norm folded in
};

struct MarbleNetBackendBlock {
    bool separable = false;
    std::vector<MarbleNetBackendSeparableRepeat> separable_repeats;
    std::vector<MarbleNetConvLayer> conv_repeats;
    bool residual = false;
    MarbleNetConvLayer residual_conv;
};

// A session's encoder and classifier on its backend. Read-only once uploaded.
struct MarbleNetBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<MarbleNetBackendBlock> blocks;
    MarbleNetConvLayer decoder;  // kernel 1, [classes, in, 1]
};

// [1, in_channels, frames] -> [1, out_channels, output frames]. A layer whose groups equal both channel
// counts runs as a depthwise convolution; otherwise groups must be 1 ("MarbleNet only supports regular or
// depthwise Conv1d groups").
modules::LogicalTensor build_marblenet_conv(const modules::ModuleBuildContext& ctx, const modules::LogicalTensor& input,
                                            const MarbleNetConvLayer& layer);

// One jasper block: its repeats with ReLU between them, the residual branch of the block input when
// present, and a closing ReLU. [1, channels_in, T] -> [1, filters, T'].
modules::LogicalTensor build_marblenet_block(const modules::ModuleBuildContext& ctx,
                                             const modules::LogicalTensor& input, const MarbleNetBackendBlock& block);

// Every block, then the classifier, then classes made innermost:
// features [1, n_mels, frames] -> logits [1, output_frames, classes] (ggml ne [classes, output_frames, 1]).
modules::LogicalTensor build_marblenet_logits(const modules::ModuleBuildContext& ctx,
                                              const modules::LogicalTensor& features,
                                              const MarbleNetBackendWeights& weights);

}  // namespace engine::models::marblenet_vad
