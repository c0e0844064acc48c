// The Mimi codec's weight records and the loaders that declare them in a backend weight store.
//
// Every record holds graph-ready handles into a `core::BackendWeightStore`: the loaders only declare
// (add) the tensors, in a fixed order, and the caller uploads the store once. Shapes are logical,
// outermost first: convolution kernels [out, in, kernel], transposed-convolution kernels
// [in, out, kernel], biases [out]. Storage: projection matrices take the matmul type, convolution
// kernels the conv type; biases, norms and layer scales are always F32. Every tensor is declared with the
// shape the configuration's dimensions give it, and one stored in another shape fails the load.
//
// The records are read-only once uploaded and live as long as their store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/linear.h"
#include "engine/modules/tensor_shape.h"
#include "models/mimi/mimi_decoder_dimensions.h"

namespace engine::models::mimi {

struct MimiEncoderConfig;  // models/mimi/mimi_encoder.h

// Tensor name prefixes and names of the Mimi networks.
inline constexpr std::string_view kDecoderTransformerPrefix = "mimi.decoder_transformer.transformer.layers.";
inline constexpr std::string_view kEncoderTransformerPrefix = "mimi.encoder_transformer.transformer.layers.";
inline constexpr std::string_view kQuantizerOutputProjName = "mimi.quantizer.output_proj.weight";
inline constexpr std::string_view kUpsampleName = "mimi.upsample.convtr.convtr.weight";
inline constexpr std::string_view kDownsampleName = "mimi.downsample.conv.conv.weight";
inline constexpr std::string_view kSpeakerProjName = "flow_lm.speaker_proj_weight";

// One streaming transformer layer (the FlowLM transformer and both Mimi transformers share it).
// Suffixes after "<prefix><i>.": norm1.weight/.bias, self_attn.in_proj.weight [3W, W] (query, key,
// value rows in that order), self_attn.out_proj.weight [W, W], layer_scale_1.scale (optional),
// norm2.weight/.bias, linear1.weight [F, W], linear2.weight [W, F], layer_scale_2.scale (optional).
struct TransformerLayerWeights {
    modules::NormWeights norm1;
    modules::LogicalTensor self_attn_in_proj;
    modules::LogicalTensor self_attn_out_proj;
    std::optional<modules::LogicalTensor> layer_scale_1;
    modules::NormWeights norm2;
    modules::LinearWeights linear1;  // bias always empty
    modules::LinearWeights linear2;  // bias always empty
    std::optional<modules::LogicalTensor> layer_scale_2;
};

// A SEANet residual block: conv1 [hidden, dim, 3] + [hidden] from "<prefix>.1.conv.weight/.bias",
// conv3 [dim, hidden, 1] + [dim] from "<prefix>.3.conv.weight/.bias".
struct SEANetResBlockWeights {
    modules::LinearWeights conv1;
    modules::LinearWeights conv3;
};

// "mimi.encoder.model.<n>..." and the encoder transformer; `downsample` has no bias.
struct MimiEncoderWeights {
    modules::LinearWeights conv0;   // [n_filters, 1, 7]
    SEANetResBlockWeights block1;   // dim n_filters
    modules::LinearWeights conv3;   // [2 n_filters, n_filters, 8]
    SEANetResBlockWeights block4;   // dim 2 n_filters
    modules::LinearWeights conv6;   // [4 n_filters, 2 n_filters, 10]
    SEANetResBlockWeights block7;   // dim 4 n_filters
    modules::LinearWeights conv9;   // [D, 4 n_filters, 12]
    modules::LinearWeights conv11;  // [D, D, 3]
    std::vector<TransformerLayerWeights> transformer;
    modules::LinearWeights downsample;  // [inner_dim, D, 32]
};

// "mimi.decoder.model.<n>...", the decoder transformer, the quantizer projection and the upsampler.
struct MimiDecoderWeights {
    std::vector<TransformerLayerWeights> transformer;
    modules::LogicalTensor quantizer_output_proj;  // [d_model, latent_size, 1]
    modules::LogicalTensor upsample;               // dense [d_model, d_model, 2 S], F32, zero off the diagonal
    modules::LinearWeights conv0;                  // [d_model, d_model, 7]
    modules::LinearWeights convtr2;                // [d_model, 256, 12]
    SEANetResBlockWeights block3;                  // dim 256
    modules::LinearWeights convtr5;                // [256, 128, 10]
    SEANetResBlockWeights block6;                  // dim 128
    modules::LinearWeights convtr8;                // [128, 64, 8]
    SEANetResBlockWeights block9;                  // dim 64
    modules::LinearWeights conv11;                 // [1, 64, 3]
};

// Throws "the weight <name> has shape [<stored>] but the configuration needs [<expected>]" unless `name`
// is stored in the shape `expected` (and the source's missing-tensor message when it is not stored): a
// tensor of another shape would load, and every request that reads it would then fail or misread it.
void require_weight_shape(const assets::TensorSource& source, const std::string& name,
                          const std::vector<int64_t>& expected);

// Declares one transformer layer of `width` and a feed-forward of `feedforward` from "<prefix>" (ending in
// the layer index and a dot); the layer scales only when the source has them. Throws require_weight_shape's
// message for a tensor of another shape.
TransformerLayerWeights load_transformer_layer_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                       const std::string& prefix, int64_t width, int64_t feedforward,
                                                       assets::TensorStorageType matmul_type);

// Throws "the weights hold more layers than the configuration's <count>: <name>" when a tensor named
// "<prefix><count>.<...>" is stored: a configuration that counts fewer layers (or blocks) than the weights
// hold would otherwise run the network cut short, and answer with wrong audio.
void require_no_layer_past(const assets::TensorSource& source, std::string_view prefix, int64_t count);

// Declares one SEANet block of (dim, hidden) channels from "<prefix>" (no trailing dot).
SEANetResBlockWeights load_seanet_res_block_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const std::string& prefix, int64_t dim, int64_t hidden,
                                                    assets::TensorStorageType conv_type);

// Declares the encoder's tensors in their fixed order (convolutions and blocks, then the configuration's
// transformer layers, then the downsampling kernel), each in the shape encode_audio_prompt builds with
// `config` (its flow_d_model is not read). Throws require_weight_shape's message for another shape.
MimiEncoderWeights load_mimi_encoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const MimiEncoderConfig& config, assets::TensorStorageType matmul_type,
                                             assets::TensorStorageType conv_type);

// Declares the decoder's tensors in their fixed order: transformer layers, quantizer projection, the
// dense upsampling kernel (expanded on the host from the stored [d_model, 1, 2 S] depthwise kernel),
// then the convolutions and blocks.
// Throws "mimi.upsample.convtr.convtr.weight has invalid depthwise conv transpose weight size" when the
// stored kernel does not hold d_model x 2 upsample_stride values, and require_weight_shape's message for
// another tensor not in the shape `dimensions` (num_heads aside) and the decoder's architecture give it.
MimiDecoderWeights load_mimi_decoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const MimiDecoderDimensions& dimensions,
                                             assets::TensorStorageType matmul_type,
                                             assets::TensorStorageType conv_type);

// The dense [channels, channels, kernel] form of a depthwise kernel stored as channels x kernel values:
// entry [c][c][k] is tap k of channel c, every other entry 0.
std::vector<float> expand_depthwise_kernel(const std::vector<float>& depthwise, int64_t channels, int64_t kernel);

}  // namespace engine::models::mimi
