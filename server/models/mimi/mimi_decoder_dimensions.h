// The six dimensions that fix a Mimi decoder for a model, and the decoder's constant architecture.
#pragma once

#include <cstdint>

namespace engine::models::mimi {

struct MimiDecoderDimensions {
    int64_t latent_size = 0;      // values per latent frame (the quantizer dimension)
    int64_t d_model = 0;          // transformer width and channels of the first decoder convolutions
    int64_t num_heads = 0;        // attention heads
    int64_t dim_feedforward = 0;  // feed-forward width of each transformer layer
    int64_t num_layers = 0;       // decoder transformer layers
    int64_t upsample_stride = 0;  // transformer frames per latent step (16 for 12.5 Hz latents)
};

// Attention window of the decoder transformer, in frames.
inline constexpr int64_t kMimiAttentionWindow = 250;
// Layer-norm epsilon of every Mimi transformer layer.
inline constexpr float kMimiNormEps = 1e-5f;
// Samples per transformer frame: the three upsampling stages' strides 6, 5 and 4.
inline constexpr int64_t kMimiSamplesPerFrame = 120;

// One upsampling stage of the SEANet decoder: transposed convolution (kernel 2 stride) then a
// residual unit of (channels, channels / 2).
struct MimiDecoderStage {
    int64_t in_channels;  // 0: the model's d_model
    int64_t out_channels;
    int64_t kernel_size;
    int32_t stride;
};
inline constexpr MimiDecoderStage kMimiDecoderStages[3] = {{0, 256, 12, 6}, {256, 128, 10, 5}, {128, 64, 8, 4}};
inline constexpr int64_t kMimiInputConvKernel = 7;
inline constexpr int64_t kMimiOutputConvKernel = 3;
inline constexpr int64_t kMimiResidualKernel = 3;

}  // namespace engine::models::mimi
