// Declaring the Mimi tensors in a weight store, in the order the networks list them.
#include "models/mimi/mimi_weights.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/core/conv_kernels.h"
#include "engine/core/derived_weight_tensors.h"
#include "engine/core/matrix_weights.h"
#include "models/mimi/mimi_encoder.h"

namespace engine::models::mimi {
namespace {

using assets::TensorStorageType;
using modules::LinearWeights;
using modules::LogicalTensor;

// A projection matrix read only through LinearModule (a q8_0 one may be repacked for the int8 product);
// `row_blocks` equal blocks of rows when its owner splits it.
LogicalTensor add_matrix(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType type, const std::vector<int64_t>& dims, int64_t row_blocks = 1) {
    // The shape check comes first, so a tensor of the wrong shape throws before the store gains an
    // entry for it.
    require_weight_shape(source, name, dims);
    // row_blocks is 3 for the packed attention projection, whose {3w, w} rows are later viewed as
    // three [w, w] pieces, and stays 1 for the other matrices in this file.
    return core::add_matrix_weight(store, source, name, type, dims, row_blocks);
}

// Takes no storage type: biases, norms and layer scales come through here, so the matmul and conv
// types have no effect on them.
LogicalTensor add_f32(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                      const std::vector<int64_t>& dims) {
    require_weight_shape(source, name, dims);
    return store.add_f32_weight(source, name, dims);
}

using ggml_ext::ConvKernelOrder;

// A convolution kernel read only through the convolution modules (packed for the direct convolution where
// that runs), ordered as `order` says.
LogicalTensor add_kernel(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType conv_type, const std::vector<int64_t>& dims,
                         ConvKernelOrder order = ConvKernelOrder::out_in_taps) {
    // dims must already follow `order`, since they are compared with the stored shape as they
    // stand.
    require_weight_shape(source, name, dims);
    return core::add_conv_kernel(store, source, name, conv_type, dims, order);
}

// "<prefix>.weight" in the conv type ([out, in, kernel], or [in, out, kernel] for a transposed one) and
// "<prefix>.bias" [out] as F32.
LinearWeights add_conv(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                       TensorStorageType conv_type, int64_t in, int64_t out, int64_t kernel,
                       ConvKernelOrder order = ConvKernelOrder::out_in_taps) {
    // With in 1, out 64 and kernel 7 the default order gives {64, 1, 7}; in_out_taps would give
    // {1, 64, 7}. The order is also passed on to add_kernel, because the shape alone cannot tell
    // the two axes apart when in equals out, as in a d_model to d_model convolution.
    const std::vector<int64_t> dims = order == ConvKernelOrder::in_out_taps ? std::vector<int64_t>{in, out, kernel}
                                                                            : std::vector<int64_t>{out, in, kernel};
    LinearWeights conv;
    conv.weight = add_kernel(store, source, prefix + ".weight", conv_type, dims, order);
    // The bias has one value per output channel in both kernel orders.
    conv.bias = add_f32(store, source, prefix + ".bias", {out});
    return conv;
}

modules::NormWeights add_norm(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                              int64_t width) {
    // A braced list is evaluated left to right, so the weight is declared before the bias.
    // Function arguments in parentheses would not guarantee that order.
    return {add_f32(store, source, prefix + ".weight", {width}), add_f32(store, source, prefix + ".bias", {width})};
}

// Absence is the one case that yields nullopt; a tensor that is present in the wrong shape still
// throws from add_f32.
std::optional<LogicalTensor> add_optional_f32(core::BackendWeightStore& store, assets::TensorSource& source,
                                              const std::string& name, const std::vector<int64_t>& dims) {
    if (!source.has(name)) {
        return std::nullopt;
    }
    return add_f32(store, source, name, dims);
}

// Declares layers 0 to num_layers - 1 in index order. The prefix must end in a dot, as the index
// is appended directly: "...layers." becomes "...layers.0." for the first layer.
std::vector<TransformerLayerWeights> load_layers(core::BackendWeightStore& store, assets::TensorSource& source,
                                                 std::string_view prefix, int64_t num_layers, int64_t width,
                                                 int64_t feedforward, TensorStorageType matmul_type) {
    // Extra layers are refused before the loop, so a configuration that counts too few fails
    // before a layer of this stack is declared. With num_layers 0 this rejects a stored layer 0,
    // and otherwise the result is empty.
    require_no_layer_past(source, prefix, num_layers);
    std::vector<TransformerLayerWeights> layers;
    for (int64_t i = 0; i < num_layers; ++i) {
        layers.push_back(load_transformer_layer_weights(store, source, std::string(prefix) + std::to_string(i) + ".",
                                                        width, feedforward, matmul_type));
    }
    return layers;
}

// Formats {2, 3} as "[2, 3]" and an empty shape as "[]", for the mismatch message.
std::string shape_text(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(dims[i]);
    }
    return text + "]";
}

}  // namespace

void require_weight_shape(const assets::TensorSource& source, const std::string& name,
                          const std::vector<int64_t>& expected) {
    // The comparison covers rank as well as sizes: a tensor stored as [w, 1] fails against {w}
    // although both hold w values.
    const std::vector<int64_t> stored = source.info(name).shape;
    if (stored != expected) {
        throw std::runtime_error("the weight " + name + " has shape " + shape_text(stored) +
                                 " but the configuration needs " + shape_text(expected));
    }
}

void require_no_layer_past(const assets::TensorSource& source, std::string_view prefix, int64_t count) {
    // The closing dot keeps longer indices apart: for count 2 the search is for "2.", which "20."
    // does not start with. Looking at the index `count` alone relies on the stored layers being
    // numbered without gaps.
    const std::string past = std::string(prefix) + std::to_string(count) + ".";
    for (const assets::TensorInfo& tensor : source.list()) {
        if (tensor.name.starts_with(past)) {
            throw std::runtime_error("the weights hold more layers than the configuration's " + std::to_string(count) +
                                     ": " + tensor.name);
        }
    }
}

TransformerLayerWeights load_transformer_layer_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                       const std::string& prefix, int64_t width, int64_t feedforward,
                                                       TensorStorageType matmul_type) {
    // The statements below fix the declaration order within a layer. Norms receive a bare prefix
    // because add_norm appends ".weight" and ".bias", while matrices and scales are given their
    // full names.
    const int64_t w = width;
    TransformerLayerWeights layer;
    layer.norm1 = add_norm(store, source, prefix + "norm1", w);
    // Split into the query, key and value projections.
    layer.self_attn_in_proj =
        add_matrix(store, source, prefix + "self_attn.in_proj.weight", matmul_type, {3 * w, w}, 3);
    layer.self_attn_out_proj = add_matrix(store, source, prefix + "self_attn.out_proj.weight", matmul_type, {w, w});
    // A model without layer scales leaves this field and layer_scale_2 empty; each of the two is
    // looked up by itself.
    layer.layer_scale_1 = add_optional_f32(store, source, prefix + "layer_scale_1.scale", {w});
    layer.norm2 = add_norm(store, source, prefix + "norm2", w);
    // Shapes are output first: linear1 widens w to feedforward, giving {feedforward, w}, and
    // linear2 brings it back, giving {w, feedforward}. Their biases are left unset, and no bias
    // tensor is looked for.
    layer.linear1.weight = add_matrix(store, source, prefix + "linear1.weight", matmul_type, {feedforward, w});
    layer.linear2.weight = add_matrix(store, source, prefix + "linear2.weight", matmul_type, {w, feedforward});
    layer.layer_scale_2 = add_optional_f32(store, source, prefix + "layer_scale_2.scale", {w});
    return layer;
}

SEANetResBlockWeights load_seanet_res_block_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const std::string& prefix, int64_t dim, int64_t hidden,
                                                    TensorStorageType conv_type) {
    // The first convolution goes from dim to hidden channels and the second, with kernel 1,
    // returns to dim. For dim 256 and hidden 128 the kernels are [128, 256, kMimiResidualKernel]
    // and [256, 128, 1]. The names start with a dot because this prefix has none at its end,
    // unlike a transformer layer's.
    return {add_conv(store, source, prefix + ".1.conv", conv_type, dim, hidden, kMimiResidualKernel),
            add_conv(store, source, prefix + ".3.conv", conv_type, hidden, dim, 1)};
}

MimiEncoderWeights load_mimi_encoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const MimiEncoderConfig& config, TensorStorageType matmul_type,
                                             TensorStorageType conv_type) {
    const std::string p = "mimi.encoder.model.";
    const int64_t nf = config.n_filters;
    const int64_t d = config.dimension;
    // The channels and kernels encode_audio_prompt builds its graph with.
    MimiEncoderWeights w;
    // Each convolution's output width is the next one's input: 1, nf, 2 nf, 4 nf, then d. The
    // residual blocks between them keep the width and use half of it inside, so an nf of 64 gives
    // blocks of (64, 32), (128, 64) and (256, 128).
    w.conv0 = add_conv(store, source, p + "0.conv", conv_type, 1, nf, 7);
    w.block1 = load_seanet_res_block_weights(store, source, p + "1.block", nf, nf / 2, conv_type);
    w.conv3 = add_conv(store, source, p + "3.conv", conv_type, nf, 2 * nf, 8);
    w.block4 = load_seanet_res_block_weights(store, source, p + "4.block", 2 * nf, nf, conv_type);
    w.conv6 = add_conv(store, source, p + "6.conv", conv_type, 2 * nf, 4 * nf, 10);
    w.block7 = load_seanet_res_block_weights(store, source, p + "7.block", 4 * nf, 2 * nf, conv_type);
    w.conv9 = add_conv(store, source, p + "9.conv", conv_type, 4 * nf, d, 12);
    w.conv11 = add_conv(store, source, p + "11.conv", conv_type, d, d, 3);
    w.transformer = load_layers(store, source, kEncoderTransformerPrefix, config.num_layers, d, config.dim_feedforward,
                                matmul_type);
    // Goes from d channels to inner_dim. It is added as a bare kernel, since add_conv would also
    // demand a bias tensor.
    w.downsample.weight = add_kernel(store, source, std::string(kDownsampleName), conv_type, {config.inner_dim, d, 32});
    return w;
}

// Reads channels * kernel values without checking that they are there; the decoder loader compares
// the count before it calls this.
std::vector<float> expand_depthwise_kernel(const std::vector<float>& depthwise, int64_t channels, int64_t kernel) {
    // The size grows with the square of the channels: 2 channels of 3 taps turn 6 values into 12.
    std::vector<float> dense(static_cast<size_t>(channels * channels * kernel), 0.0f);
    for (int64_t c = 0; c < channels; ++c) {
        // Row c, column c starts at (c * channels + c) * kernel. With 2 channels and 3 taps,
        // channel 1 copies values 3 to 5 to entries 9 to 11. The zeros elsewhere keep a dense
        // convolution from mixing channels.
        std::copy_n(depthwise.begin() + c * kernel, kernel, dense.begin() + (c * channels + c) * kernel);
    }
    return dense;
}

MimiDecoderWeights load_mimi_decoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const MimiDecoderDimensions& dimensions, TensorStorageType matmul_type,
                                             TensorStorageType conv_type) {
    const std::string p = "mimi.decoder.model.";
    const int64_t d_model = dimensions.d_model;
    MimiDecoderWeights w;
    w.transformer = load_layers(store, source, kDecoderTransformerPrefix, dimensions.num_layers, d_model,
                                dimensions.dim_feedforward, matmul_type);
    w.quantizer_output_proj = add_kernel(store, source, std::string(kQuantizerOutputProjName), conv_type,
                                         {d_model, dimensions.latent_size, 1});

    // Two strides long, so a stride of 16 means 32 taps per channel.
    const int64_t kernel = 2 * dimensions.upsample_stride;
    // Read to the host because its values have to be rearranged, and without an expected shape, so
    // the element count below is what guards the copy in expand_depthwise_kernel.
    const std::vector<float> depthwise = source.read_f32(kUpsampleName, std::nullopt);
    if (static_cast<int64_t>(depthwise.size()) != d_model * kernel) {
        throw std::runtime_error(std::string(kUpsampleName) + " has invalid depthwise conv transpose weight size");
    }
    // Added from host values, as the dense form is not stored in the source. conv_type does not
    // apply to it.
    w.upsample = core::add_f32_weight_tensor(store, modules::TensorShape{d_model, d_model, kernel},
                                             expand_depthwise_kernel(depthwise, d_model, kernel));

    w.conv0 = add_conv(store, source, p + "0.conv", conv_type, d_model, d_model, kMimiInputConvKernel);
    // Declares the transposed convolution and then the residual block that follows it at index +
    // 1. The block is written through the reference and the convolution is returned, so one call
    // fills two fields of w.
    const auto add_stage = [&](int index, const MimiDecoderStage& stage, SEANetResBlockWeights& block) {
        // An in_channels of 0 in the stage table stands for d_model, which is known only from the
        // configuration.
        const int64_t in = stage.in_channels == 0 ? d_model : stage.in_channels;
        const int64_t out = stage.out_channels;
        LinearWeights convtr = add_conv(store, source, p + std::to_string(index) + ".convtr", conv_type, in, out,
                                        stage.kernel_size, ConvKernelOrder::in_out_taps);
        block = load_seanet_res_block_weights(store, source, p + std::to_string(index + 1) + ".block", out, out / 2,
                                              conv_type);
        return convtr;
    };
    // The call order is the declaration order. Widths chain from stage to stage: d_model to 256,
    // 256 to 128, 128 to 64, with the blocks at indices 3, 6 and 9.
    w.convtr2 = add_stage(2, kMimiDecoderStages[0], w.block3);
    w.convtr5 = add_stage(5, kMimiDecoderStages[1], w.block6);
    w.convtr8 = add_stage(8, kMimiDecoderStages[2], w.block9);
    // Takes the last stage's width down to one channel, the audio samples.
    w.conv11 =
        add_conv(store, source, p + "11.conv", conv_type, kMimiDecoderStages[2].out_channels, 1, kMimiOutputConvKernel);
    return w;
}

}  // namespace engine::models::mimi
