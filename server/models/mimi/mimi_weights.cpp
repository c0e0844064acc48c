// Declaring the Mimi tensors in a weight store, in the order the networks list them.
#include "models/mimi/mimi_weights.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/core/conv_kernels.h"
#include "engine/core/derived_weight_tensors.h"
#include "engine/core/matrix_weights.h"

namespace engine::models::mimi {
namespace {

using assets::TensorStorageType;
using modules::LinearWeights;
using modules::LogicalTensor;

// A projection matrix read only through LinearModule (a q8_0 one may be repacked for the int8 product);
// `row_blocks` equal blocks of rows when its owner splits it.
LogicalTensor add_matrix(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType type, int64_t row_blocks = 1) {
    return core::add_matrix_weight(store, source, name, type, source.info(name).shape, row_blocks);
}

LogicalTensor add_stored_f32_weight(core::BackendWeightStore& store, assets::TensorSource& source,
                                    const std::string& name) {
    return store.add_f32_weight(source, name, source.info(name).shape);
}

using ggml_ext::ConvKernelOrder;

// A convolution kernel read only through the convolution modules (packed for the direct convolution where
// that runs), ordered as `order` says.
LogicalTensor add_kernel(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                         TensorStorageType conv_type, ConvKernelOrder order = ConvKernelOrder::out_in_taps) {
    return core::add_conv_kernel(store, source, name, conv_type, source.info(name).shape, order);
}

// "<prefix>.weight" in the conv type and "<prefix>.bias" as F32.
LinearWeights add_conv(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& prefix,
                       TensorStorageType conv_type, ConvKernelOrder order = ConvKernelOrder::out_in_taps) {
    LinearWeights conv;
    conv.weight = add_kernel(store, source, prefix + ".weight", conv_type, order);
    conv.bias = add_stored_f32_weight(store, source, prefix + ".bias");
    return conv;
}

modules::NormWeights add_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                              const std::string& prefix) {
    return {add_stored_f32_weight(store, source, prefix + ".weight"),
            add_stored_f32_weight(store, source, prefix + ".bias")};
}

std::optional<LogicalTensor> add_optional_f32(core::BackendWeightStore& store, assets::TensorSource& source,
                                              const std::string& name) {
    if (!source.has(name)) {
        return std::nullopt;
    }
    return add_stored_f32_weight(store, source, name);
}

std::vector<TransformerLayerWeights> load_layers(core::BackendWeightStore& store, assets::TensorSource& source,
                                                 std::string_view prefix, int64_t num_layers,
                                                 TensorStorageType matmul_type) {
    require_no_layer_past(source, prefix, num_layers);
    std::vector<TransformerLayerWeights> layers;
    for (int64_t i = 0; i < num_layers; ++i) {
        layers.push_back(
            load_transformer_layer_weights(store, source, std::string(prefix) + std::to_string(i) + ".", matmul_type));
    }
    return layers;
}

}  // namespace

void require_no_layer_past(const assets::TensorSource& source, std::string_view prefix, int64_t count) {
    const std::string past = std::string(prefix) + std::to_string(count) + ".";
    for (const assets::TensorInfo& tensor : source.list()) {
        if (tensor.name.starts_with(past)) {
            throw std::runtime_error("the weights hold more layers than the configuration's " + std::to_string(count) +
                                     ": " + tensor.name);
        }
    }
}

TransformerLayerWeights load_transformer_layer_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                       const std::string& prefix, TensorStorageType matmul_type) {
    TransformerLayerWeights layer;
    layer.norm1 = add_norm(store, source, prefix + "norm1");
    // Split into the query, key and value projections.
    layer.self_attn_in_proj = add_matrix(store, source, prefix + "self_attn.in_proj.weight", matmul_type, 3);
    layer.self_attn_out_proj = add_matrix(store, source, prefix + "self_attn.out_proj.weight", matmul_type);
    layer.layer_scale_1 = add_optional_f32(store, source, prefix + "layer_scale_1.scale");
    layer.norm2 = add_norm(store, source, prefix + "norm2");
    layer.linear1.weight = add_matrix(store, source, prefix + "linear1.weight", matmul_type);
    layer.linear2.weight = add_matrix(store, source, prefix + "linear2.weight", matmul_type);
    layer.layer_scale_2 = add_optional_f32(store, source, prefix + "layer_scale_2.scale");
    return layer;
}

SEANetResBlockWeights load_seanet_res_block_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const std::string& prefix, TensorStorageType conv_type) {
    return {add_conv(store, source, prefix + ".1.conv", conv_type),
            add_conv(store, source, prefix + ".3.conv", conv_type)};
}

MimiEncoderWeights load_mimi_encoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             int64_t num_layers, TensorStorageType matmul_type,
                                             TensorStorageType conv_type) {
    const std::string p = "mimi.encoder.model.";
    MimiEncoderWeights w;
    w.conv0 = add_conv(store, source, p + "0.conv", conv_type);
    w.block1 = load_seanet_res_block_weights(store, source, p + "1.block", conv_type);
    w.conv3 = add_conv(store, source, p + "3.conv", conv_type);
    w.block4 = load_seanet_res_block_weights(store, source, p + "4.block", conv_type);
    w.conv6 = add_conv(store, source, p + "6.conv", conv_type);
    w.block7 = load_seanet_res_block_weights(store, source, p + "7.block", conv_type);
    w.conv9 = add_conv(store, source, p + "9.conv", conv_type);
    w.conv11 = add_conv(store, source, p + "11.conv", conv_type);
    w.transformer = load_layers(store, source, kEncoderTransformerPrefix, num_layers, matmul_type);
    w.downsample.weight = add_kernel(store, source, std::string(kDownsampleName), conv_type);
    return w;
}

std::vector<float> expand_depthwise_kernel(const std::vector<float>& depthwise, int64_t channels, int64_t kernel) {
    std::vector<float> dense(static_cast<size_t>(channels * channels * kernel), 0.0f);
    for (int64_t c = 0; c < channels; ++c) {
        std::copy_n(depthwise.begin() + c * kernel, kernel, dense.begin() + (c * channels + c) * kernel);
    }
    return dense;
}

MimiDecoderWeights load_mimi_decoder_weights(core::BackendWeightStore& store, assets::TensorSource& source,
                                             int64_t num_layers, int64_t d_model, int64_t upsample_stride,
                                             TensorStorageType matmul_type, TensorStorageType conv_type) {
    const std::string p = "mimi.decoder.model.";
    MimiDecoderWeights w;
    w.transformer = load_layers(store, source, kDecoderTransformerPrefix, num_layers, matmul_type);
    w.quantizer_output_proj = add_kernel(store, source, std::string(kQuantizerOutputProjName), conv_type);

    const int64_t kernel = 2 * upsample_stride;
    const std::vector<float> depthwise = source.read_f32(kUpsampleName, std::nullopt);
    if (static_cast<int64_t>(depthwise.size()) != d_model * kernel) {
        throw std::runtime_error(std::string(kUpsampleName) + " has invalid depthwise conv transpose weight size");
    }
    w.upsample = core::add_f32_weight_tensor(store, modules::TensorShape{d_model, d_model, kernel},
                                             expand_depthwise_kernel(depthwise, d_model, kernel));

    w.conv0 = add_conv(store, source, p + "0.conv", conv_type);
    const auto add_convtr = [&](int index) {
        return add_conv(store, source, p + std::to_string(index) + ".convtr", conv_type, ConvKernelOrder::in_out_taps);
    };
    w.convtr2 = add_convtr(2);
    w.block3 = load_seanet_res_block_weights(store, source, p + "3.block", conv_type);
    w.convtr5 = add_convtr(5);
    w.block6 = load_seanet_res_block_weights(store, source, p + "6.block", conv_type);
    w.convtr8 = add_convtr(8);
    w.block9 = load_seanet_res_block_weights(store, source, p + "9.block", conv_type);
    w.conv11 = add_conv(store, source, p + "11.conv", conv_type);
    return w;
}

}  // namespace engine::models::mimi
