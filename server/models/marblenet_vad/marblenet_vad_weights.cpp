// Reading a MarbleNet checkpoint description: configuration members, validation, and the walk over
// the jasper blocks that names every layer of the encoder.
#include "models/marblenet_vad/marblenet_vad_weights.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/assets/asset_registry.h"
#include "engine/io/json_value.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_files.h"

namespace engine::models::marblenet_vad {
namespace {

using io::json::Value;

int64_t optional_int(const io::json::Object& element, const char* name, int64_t fallback) {
    const Value* value = element.find(name);
    return value == nullptr ? fallback : value->as_int64();
}

bool optional_bool(const io::json::Object& element, const char* name) {
    const Value* value = element.find(name);
    return value != nullptr && value->as_bool();
}

MarbleNetConfig read_config(const Value& root) {
    MarbleNetConfig config;
    config.sample_rate = root.at("sample_rate").as_int64();
    config.n_mels = root.at("n_mels").as_int64();
    config.n_fft = root.at("n_fft").as_int64();
    config.hop_length = std::llround(root.at("window_stride").as_number() * static_cast<double>(config.sample_rate));
    config.win_length = std::llround(root.at("window_size").as_number() * static_cast<double>(config.sample_rate));
    config.pad_to = root.at("pad_to").as_int64();
    config.num_classes = root.at("num_classes").as_int64();
    config.normalize = root.at("normalize").as_string();
    config.window = root.at("window").as_string();
    for (const Value& item : root.at("jasper").as_array()) {
        const io::json::Object& element = item.as_object();
        MarbleNetJasperConfig block;
        block.filters = optional_int(element, "filters", 0);
        block.repeat = optional_int(element, "repeat", 0);
        block.kernel = optional_int(element, "kernel", 0);
        block.stride = optional_int(element, "stride", 1);
        block.dilation = optional_int(element, "dilation", 1);
        block.residual = optional_bool(element, "residual");
        block.separable = optional_bool(element, "separable");
        config.jasper.push_back(block);
    }
    return config;
}

// The graph takes a stride or dilation as a 32-bit value: a larger claim would run as another geometry
// than the one its padding was computed for (a dilation of 2^32 + 1 as 1, after padding for billions).
void check_convolution_step(size_t block, const char* member, int64_t value) {
    if (value > kMaxConvolutionStep) {
        throw std::runtime_error("unsupported MarbleNet jasper block " + std::to_string(block) + " " + member + ": " +
                                 std::to_string(value) + " (at most " + std::to_string(kMaxConvolutionStep) + ")");
    }
}

void validate_config(MarbleNetConfig& config) {
    if (config.normalize != "None" && config.normalize != "none" && config.normalize != "null") {
        throw std::runtime_error("unsupported MarbleNet normalize mode: " + config.normalize);
    }
    if (config.window != "hann") {
        throw std::runtime_error("unsupported MarbleNet window: " + config.window);
    }
    // The audio is resampled to the rate as a 32-bit value, so a larger one would be read as another rate.
    if (config.sample_rate <= 0 || config.sample_rate > std::numeric_limits<int32_t>::max() || config.n_mels <= 0 ||
        config.n_fft <= 0 || config.hop_length <= 0 || config.win_length <= 0 || config.num_classes <= 0) {
        throw std::runtime_error("invalid MarbleNet metadata values");
    }
    // The features of every recording are padded up to a multiple of pad_to, so it is held to one window
    // of the encoder's frames: a larger multiple would only have each request allocate its padding.
    if (config.pad_to > kWindowCoreFrames) {
        throw std::runtime_error("unsupported MarbleNet pad_to: " + std::to_string(config.pad_to) + " (at most " +
                                 std::to_string(kWindowCoreFrames) + " feature frames)");
    }
    if (config.jasper.empty()) {
        throw std::runtime_error("empty MarbleNet jasper config");
    }
    config.total_stride = 1;
    for (size_t index = 0; index < config.jasper.size(); ++index) {
        const MarbleNetJasperConfig& block = config.jasper[index];
        check_convolution_step(index, "stride", block.stride);
        check_convolution_step(index, "dilation", block.dilation);
        // The members come from the file: a kernel's reach past 32 bits (the graph takes half of it as
        // 32-bit padding) or a stride product past 64 bits is refused rather than wrapped.
        int64_t reach = 0;
        if (block.filters <= 0 || block.repeat <= 0 || block.kernel <= 0 || block.stride <= 0 || block.dilation <= 0 ||
            __builtin_mul_overflow(block.kernel - 1, block.dilation, &reach) ||
            reach > std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error("invalid MarbleNet jasper block metadata");
        }
        // Every repeat of a block convolves with the block's stride, so a block shortens the frame
        // axis by stride^repeat; counting the stride once would put segment boundaries at the wrong time.
        // A stride of 1 leaves the product as it is, however many repeats the block claims.
        for (int64_t r = 0; block.stride > 1 && r < block.repeat; ++r) {
            if (__builtin_mul_overflow(config.total_stride, block.stride, &config.total_stride)) {
                throw std::runtime_error("invalid MarbleNet jasper block metadata");
            }
        }
    }
}

// The padding comes from the configuration and the convolution's arithmetic from the weight, so the two
// must describe one layer: a kernel claimed far beyond the stored one pads every request by millions of
// frames, and filters other than the stored channels give the next block the wrong group count.
void require_weight_dimension(const std::string& member, int64_t claimed, const MarbleNetConvSpec& conv,
                              const char* dimension, int64_t stored) {
    if (claimed != stored) {
        throw std::runtime_error("MarbleNet " + member + " " + std::to_string(claimed) + " does not match " +
                                 conv.weight_name + " (" + dimension + " " + std::to_string(stored) + ")");
    }
}

std::string jasper_member(int64_t block, const char* member) {
    return "jasper block " + std::to_string(block) + " " + member;
}

}  // namespace

MarbleNetConvSpec read_conv_spec(const assets::TensorSource& source, const std::string& layer, int64_t stride,
                                 int64_t dilation, int64_t padding, int64_t groups, bool has_bias) {
    const std::string weight_name = layer + ".weight";
    const assets::TensorInfo info = source.info(weight_name);
    if (info.shape.size() != 3) {
        throw std::runtime_error("conv weight must be 3D at " + layer);
    }
    MarbleNetConvSpec spec;
    spec.weight_name = weight_name;
    spec.weight_shape = info.shape;
    spec.out_channels = info.shape[0];
    spec.in_channels = info.shape[1] * groups;
    spec.kernel_size = info.shape[2];
    spec.stride = stride;
    spec.dilation = dilation;
    spec.padding = padding;
    spec.groups = groups;
    spec.has_bias = has_bias;
    if (has_bias) {
        spec.bias_name = source.info(layer + ".bias").name;
    }
    return spec;
}

MarbleNetConvSpec read_linear_spec(const assets::TensorSource& source, const std::string& layer, bool has_bias) {
    const std::string weight_name = layer + ".weight";
    const assets::TensorInfo info = source.info(weight_name);
    if (info.shape.size() != 2) {
        throw std::runtime_error("linear weight must be 2D at " + layer);
    }
    MarbleNetConvSpec spec;
    spec.weight_name = weight_name;
    spec.weight_shape = info.shape;
    spec.out_channels = info.shape[0];
    spec.in_channels = info.shape[1];
    spec.kernel_size = 1;
    spec.has_bias = has_bias;
    if (has_bias) {
        spec.bias_name = source.info(layer + ".bias").name;
    }
    return spec;
}

MarbleNetBatchNorm read_batch_norm(assets::TensorSource& source, const std::string& layer) {
    const assets::TensorInfo info = source.info(layer + ".weight");
    if (info.shape.size() != 1) {
        throw std::runtime_error("batch norm weight must be 1D at " + layer);
    }
    MarbleNetBatchNorm norm;
    norm.channels = info.shape[0];
    const std::vector<int64_t> shape{norm.channels};
    norm.weight = source.read_f32_values(layer + ".weight", shape);
    norm.bias = source.read_f32_values(layer + ".bias", shape);
    norm.running_mean = source.read_f32_values(layer + ".running_mean", shape);
    norm.running_var = source.read_f32_values(layer + ".running_var", shape);
    return norm;
}

std::vector<float> read_marblenet_tensor(assets::TensorSource& source, const std::string& name,
                                         const std::vector<int64_t>& expected_dims) {
    assets::HostTensor host = source.read_host_tensor(name);
    if (host.shape.rank != static_cast<int64_t>(expected_dims.size())) {
        throw std::runtime_error("MarbleNet tensor rank mismatch: " + name);
    }
    for (size_t i = 0; i < expected_dims.size(); ++i) {
        if (host.shape.at(i) != expected_dims[i]) {
            throw std::runtime_error("MarbleNet tensor shape mismatch: " + name);
        }
    }
    return std::move(host.values);
}

MarbleNetWeights load_marblenet_weights(const std::filesystem::path& weights_path) {
    const MarbleNetModelFiles files = resolve_marblenet_model_files(weights_path);
    assets::AssetRegistry registry(files.model_root);
    registry.add_file("weights", files.weights);
    std::shared_ptr<assets::TensorSource> source = registry.tensor_source("weights");

    MarbleNetWeights weights;
    weights.tensor_source = source;
    {
        const Value document = io::json::parse_json_file(files.config);
        MarbleNetConfig config = read_config(document);
        validate_config(config);
        static_cast<MarbleNetConfig&>(weights) = std::move(config);
    }

    const int64_t n_bins = weights.n_fft / 2 + 1;
    weights.window_values = source->read_f32_values(kWindowTensor, {weights.win_length});
    weights.filterbank_values = source->read_f32_values(kFilterbankTensor, {1, weights.n_mels, n_bins});

    weights.blocks.resize(weights.jasper.size());
    int64_t channels = weights.n_mels;
    for (size_t i = 0; i < weights.jasper.size(); ++i) {
        const MarbleNetJasperConfig& element = weights.jasper[i];
        MarbleNetJasperBlock& block = weights.blocks[i];
        const auto index = static_cast<int64_t>(i);
        block.separable = element.separable;
        const int64_t padding = ((element.kernel - 1) * element.dilation) / 2;
        // The repeats grow with the tensors found: the count is the file's claim, and a missing tensor
        // ends the walk before a claim of billions could be held.
        if (element.separable) {
            for (int64_t r = 0; r < element.repeat; ++r) {
                const int64_t base = kSeparableLayersPerRepeat * r;
                MarbleNetSeparableRepeat repeat;
                repeat.depthwise = read_conv_spec(*source, mconv_conv_layer(index, base), element.stride,
                                                  element.dilation, padding, channels, false);
                require_weight_dimension(jasper_member(index, "kernel"), element.kernel, repeat.depthwise,
                                         "kernel size", repeat.depthwise.kernel_size);
                repeat.pointwise = read_conv_spec(*source, mconv_conv_layer(index, base + 1), 1, 1, 0, 1, false);
                require_weight_dimension(jasper_member(index, "filters"), element.filters, repeat.pointwise,
                                         "output channels", repeat.pointwise.out_channels);
                repeat.batch_norm = read_batch_norm(*source, mconv_layer(index, base + 2));
                block.separable_repeats.push_back(std::move(repeat));
                channels = element.filters;
            }
        } else {
            for (int64_t r = 0; r < element.repeat; ++r) {
                const int64_t base = kPlainLayersPerRepeat * r;
                MarbleNetConvRepeat repeat;
                repeat.conv = read_conv_spec(*source, mconv_conv_layer(index, base), element.stride, element.dilation,
                                             padding, 1, false);
                require_weight_dimension(jasper_member(index, "kernel"), element.kernel, repeat.conv, "kernel size",
                                         repeat.conv.kernel_size);
                require_weight_dimension(jasper_member(index, "filters"), element.filters, repeat.conv,
                                         "output channels", repeat.conv.out_channels);
                repeat.batch_norm = read_batch_norm(*source, mconv_layer(index, base + 1));
                block.conv_repeats.push_back(std::move(repeat));
            }
        }
        block.residual = element.residual;
        if (element.residual) {
            block.residual_conv = read_conv_spec(*source, residual_conv_layer(index), 1, 1, 0, 1, false);
            require_weight_dimension(jasper_member(index, "filters"), element.filters, block.residual_conv,
                                     "output channels", block.residual_conv.out_channels);
            block.residual_batch_norm = read_batch_norm(*source, residual_batch_norm_layer(index));
        }
        channels = element.filters;
    }
    weights.decoder = read_linear_spec(*source, kDecoderLayer, true);
    require_weight_dimension("num_classes", weights.num_classes, weights.decoder, "outputs",
                             weights.decoder.out_channels);
    return weights;
}

}  // namespace engine::models::marblenet_vad
