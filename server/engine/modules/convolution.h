// Convolution modules on channel-first tensors: 1-D, depthwise 2-D and 1-D, transposed 1-D, causal
// streaming 1-D and the fast 1-D convolution of ggml-ext.
//
// Shapes are logical (outermost first): 1-D modules take [B, C_in, T] and give [B, C_out, T_out]; the
// depthwise 2-D module takes [B, C, H, W]. Results are F32. Weights are adapted to what each ggml path
// accepts (f16 stays f16 where the path takes it, bf16 narrows to f16, quantized widens to f32).
// Configuration records check their values when constructed; builds check the context, input, weight
// and output length before adding nodes, except where a comment says otherwise. All failures throw
// std::runtime_error. Builders keep no state.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

// Weights of every module here: weight and optional per-output-channel bias [C_out].
//   Conv1d, StreamingConv1d, FastConv1d: weight [out_channels, in_channels, kernel_size]
//   ConvTranspose1d: [in_channels, out_channels, kernel_size]
//   DepthwiseConv2d: [channels, 1, kernel_h, kernel_w]; DepthwiseConv1d: [channels, 1, kernel_size]
struct ConvWeights {
    LogicalTensor weight;
    std::optional<LogicalTensor> bias;
};

struct Conv1dConfig {
    // Throws "Conv1dConfig dimensions must be positive", "Conv1d stride and dilation must be positive".
    Conv1dConfig(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int32_t stride = 1,
                 int32_t padding = 0, int32_t dilation = 1, bool use_bias = true);
    int64_t in_channels, out_channels, kernel_size;
    int32_t stride, padding, dilation;
    bool use_bias;
};

// T_out = (T + 2 padding - dilation (kernel_size - 1) - 1) / stride + 1, zeros outside the input.
// A batch is built as one branch per item, concatenated in item order. A missing bias adds nothing.
class Conv1dModule {
public:
    explicit Conv1dModule(Conv1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    Conv1dConfig config_;
};

struct ConvTranspose1dConfig {
    // Throws "ConvTranspose1dConfig dimensions must be positive", "ConvTranspose1d stride and dilation must be
    // positive".
    ConvTranspose1dConfig(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int32_t stride = 1,
                          int32_t padding = 0, int32_t dilation = 1, bool use_bias = true);
    int64_t in_channels, out_channels, kernel_size;
    int32_t stride, padding, dilation;
    bool use_bias;
};

// T_out = (T - 1) stride + dilation (kernel_size - 1) - 2 padding + 1. On Cuda, Hip and Metal (dilation 1)
// a matrix product plus COL2IM_1D overlap-add; elsewhere ggml's transposed convolution, whose padding is
// applied by cropping its result. Dilation other than 1 is rejected on that path.
class ConvTranspose1dModule {
public:
    explicit ConvTranspose1dModule(ConvTranspose1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    ConvTranspose1dConfig config_;
};

struct DepthwiseConv2dConfig {
    // Throws "DepthwiseConv2dConfig dimensions must be positive", "DepthwiseConv2d stride and dilation must be
    // positive".
    DepthwiseConv2dConfig(int64_t channels, int64_t kernel_h, int64_t kernel_w, int32_t stride_h = 1,
                          int32_t stride_w = 1, int32_t padding_h = 0, int32_t padding_w = 0, int32_t dilation_h = 1,
                          int32_t dilation_w = 1, bool use_bias = true);
    int64_t channels, kernel_h, kernel_w;
    int32_t stride_h, stride_w, padding_h, padding_w, dilation_h, dilation_w;
    bool use_bias;
};

// Each channel convolved with its own kernel; a missing bias with use_bias fails after the convolution node.
class DepthwiseConv2dModule {
public:
    explicit DepthwiseConv2dModule(DepthwiseConv2dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    DepthwiseConv2dConfig config_;
};

struct DepthwiseConv1dConfig {
    // Throws "DepthwiseConv1dConfig dimensions must be positive", "DepthwiseConv1d stride and dilation must be
    // positive".
    DepthwiseConv1dConfig(int64_t channels, int64_t kernel_size, int32_t stride = 1, int32_t padding = 0,
                          int32_t dilation = 1, bool use_bias = true);
    int64_t channels, kernel_size;
    int32_t stride, padding, dilation;
    bool use_bias;
};

// The depthwise 2-D module over [B, C, 1, T]; its missing-bias rule applies.
class DepthwiseConv1dModule {
public:
    explicit DepthwiseConv1dModule(DepthwiseConv1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    DepthwiseConv1dConfig config_;
};

enum class StreamingPadMode : int32_t { zero = 0, replicate = 1 };

struct StreamingConv1dConfig {
    // Throws "StreamingConv1dConfig dimensions must be positive", "StreamingConv1d stride and dilation must be
    // positive".
    StreamingConv1dConfig(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int32_t stride = 1,
                          int32_t dilation = 1, bool use_bias = true, int32_t pad_mode = 0);
    int64_t in_channels, out_channels, kernel_size;
    int32_t stride, dilation;
    bool use_bias;
    int32_t pad_mode;  // zero 0, replicate 1 (any other value pads with zeros)
};

// Causal: (kernel_size - 1) dilation + 1 - stride copies of the first frame (replicate) or zeros are put
// before the input, then an unpadded Conv1dModule runs; (T - stride) / stride + 1 frames result.
// Throws "StreamingConv1dModule requires effective_kernel >= stride" before anything else.
class StreamingConv1dModule {
public:
    explicit StreamingConv1dModule(StreamingConv1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    StreamingConv1dConfig config_;
};

struct FastConv1dConfig {
    // Throws "FastConv1dModule dimensions must be positive", "FastConv1dModule stride and dilation must be
    // positive". implementation 0 is the IM2COL_FAST_1D column expansion; no other is implemented.
    FastConv1dConfig(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int32_t stride = 1,
                     int32_t padding = 0, int32_t dilation = 1, bool use_bias = true, int32_t implementation = 0);
    FastConv1dConfig(const Conv1dConfig& conv, int32_t implementation);
    int64_t in_channels, out_channels, kernel_size;
    int32_t stride, padding, dilation;
    bool use_bias;
    int32_t implementation;
};

// The whole batch in one ggml_conv_1d_fast node; a supplied bias is added whatever use_bias says.
// Weights f32, f16 (bf16 narrowed to f16); any other type is rejected.
class FastConv1dModule {
public:
    explicit FastConv1dModule(FastConv1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

private:
    FastConv1dConfig config_;
};

// result [B, C, T] plus bias [C] per channel (F32); the result unchanged without a bias.
LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& result, int64_t channels,
                               const std::optional<LogicalTensor>& bias);

// The densified weight as the 1-D convolution path takes it (f32, f16; bf16 -> f16; quantized -> f32);
// throws "<module_name> does not support weight type with the current ggml conv path: <type>".
LogicalTensor prepare_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, const char* module_name);

}  // namespace engine::modules
