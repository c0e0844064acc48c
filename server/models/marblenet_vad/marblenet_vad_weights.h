// The host-side description of one MarbleNet VAD checkpoint: front-end settings and encoder layout
// from the configuration document, the window, filterbank and batch-norm values as floats, and for
// every convolution a record of its tensor names, stored shape and geometry. Convolution weights are
// not read here; the runtime uploads them by name through the tensor source the description keeps.
//
// A MarbleNetWeights is built once per weights file and then shared as a const object by the loaded
// model, its sessions and their runtimes; it is never written after load_marblenet_weights returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::models::marblenet_vad {

struct MarbleNetJasperConfig {
    int64_t filters = 0;  // output channels of the block
    int64_t repeat = 0;
    int64_t kernel = 0;
    int64_t stride = 1;
    int64_t dilation = 1;
    bool residual = false;
    bool separable = false;
};

// The validated members of the configuration document.
struct MarbleNetConfig {
    int64_t sample_rate = 0;  // Hz
    int64_t n_mels = 0;
    int64_t n_fft = 0;
    int64_t hop_length = 0;  // samples between feature frames
    int64_t win_length = 0;  // samples
    int64_t pad_to = 0;      // feature frames are padded to a multiple of it when it is 2 or more
    int64_t num_classes = 0;
    // Feature frames per output frame: the product over blocks of stride^repeat, since every repeat of a
    // block strides.
    int64_t total_stride = 1;
    std::string normalize;
    std::string window;
    std::vector<MarbleNetJasperConfig> jasper;
};

// One convolution or linear layer as stored in the checkpoint.
struct MarbleNetConvSpec {
    std::string weight_name;
    std::vector<int64_t> weight_shape;  // stored, outermost first: [out, in / groups, kernel] or [out, in]
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t padding = 0;  // frames on each side
    int64_t groups = 1;
    bool has_bias = false;
    std::optional<std::string> bias_name;
};

// Inference-time batch norm: y = (x - running_mean) / sqrt(running_var + eps) * weight + bias.
struct MarbleNetBatchNorm {
    int64_t channels = 0;
    std::vector<float> weight, bias, running_mean, running_var;  // `channels` values each
};

struct MarbleNetSeparableRepeat {
    MarbleNetConvSpec depthwise;
    MarbleNetConvSpec pointwise;
    MarbleNetBatchNorm batch_norm;  // after the pointwise convolution
};

struct MarbleNetConvRepeat {
    MarbleNetConvSpec conv;
    MarbleNetBatchNorm batch_norm;
};

struct MarbleNetJasperBlock {
    bool separable = false;
    std::vector<MarbleNetSeparableRepeat> separable_repeats;  // only when separable
    std::vector<MarbleNetConvRepeat> conv_repeats;            // only when not separable
    bool residual = false;
    MarbleNetConvSpec residual_conv;  // only when residual
    MarbleNetBatchNorm residual_batch_norm;
};

struct MarbleNetWeights : MarbleNetConfig {
    std::shared_ptr<assets::TensorSource> tensor_source;
    std::vector<float> window_values;      // [win_length]
    std::vector<float> filterbank_values;  // [n_mels, n_fft / 2 + 1], row-major
    std::vector<MarbleNetJasperBlock> blocks;
    MarbleNetConvSpec decoder;  // linear classifier [classes, in]
};

// Reads the configuration document found next to `weights_path` and the small tensors of the
// checkpoint. Throws the file-set, JSON and tensor-source errors and "unsupported MarbleNet normalize
// mode: ", "unsupported MarbleNet window: ", "invalid MarbleNet metadata values", "empty MarbleNet
// jasper config", "invalid MarbleNet jasper block metadata", "unsupported MarbleNet jasper block <i>
// stride: <n> (at most 1024)" (likewise dilation), "MarbleNet jasper block <i> kernel <n> does not match
// <weight> (kernel size <m>)" (likewise filters against output channels), "MarbleNet num_classes <n> does
// not match decoder.layer0.weight (outputs <m>)", and the reader messages below.
MarbleNetWeights load_marblenet_weights(const std::filesystem::path& weights_path);

// Shape-only lookups; "conv weight must be 3D at <layer>" / "linear weight must be 2D at <layer>", and
// "missing tensor: " for an absent weight or (with has_bias) bias.
MarbleNetConvSpec read_conv_spec(const assets::TensorSource& source, const std::string& layer, int64_t stride,
                                 int64_t dilation, int64_t padding, int64_t groups, bool has_bias);
MarbleNetConvSpec read_linear_spec(const assets::TensorSource& source, const std::string& layer, bool has_bias);
// "batch norm weight must be 1D at <layer>"; the four vectors must all have the weight's length.
MarbleNetBatchNorm read_batch_norm(assets::TensorSource& source, const std::string& layer);

// A checkpoint tensor as F32 after an exact shape check; throws "MarbleNet tensor rank mismatch: <name>"
// or "MarbleNet tensor shape mismatch: <name>".
std::vector<float> read_marblenet_tensor(assets::TensorSource& source, const std::string& name,
                                         const std::vector<int64_t>& expected_dims);

}  // namespace engine::models::marblenet_vad
