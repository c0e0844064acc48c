// Convolution modules on channel-first tensors: 1-D, depthwise 2-D and 1-D, transposed 1-D and causal
// streaming 1-D. The 1-D and transposed modules are the only places that choose how a convolution is
// computed (the direct convolution over a kernel packed at load, the CPU's fast column expansion, ggml's
// own operators, the overlap-add of a stream); model code only calls them.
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
#include "ggml-ext/conv_1d_direct.h"

namespace engine::modules {

// Weights of every module here: weight and optional per-output-channel bias [C_out].
//   Conv1d, StreamingConv1d: weight [out_channels, in_channels, kernel_size]
//   ConvTranspose1d: [in_channels, out_channels, kernel_size]
//   DepthwiseConv2d: [channels, 1, kernel_h, kernel_w]; DepthwiseConv1d: [channels, 1, kernel_size]
// The 1-D and transposed modules also take a kernel packed for the direct convolution (core::add_conv_kernel,
// recorded with the logical shape above over the packed tensor): they then compute on the CPU only.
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

// The frames a streaming convolution hands on: the last frames it has seen.
struct ConvStreamOutput {
    LogicalTensor output;        // [1, C_out, T_out]
    LogicalTensor next_history;  // [1, C_in, H], dense: the last H frames of history and input joined
};

// T_out = (T + 2 padding - dilation (kernel_size - 1) - 1) / stride + 1, zeros outside the input. A packed
// kernel makes one direct convolution per item, with the bias added as it stores; otherwise on the CPU the
// whole batch is one column expansion (IM2COL_FAST_1D) and one product, and elsewhere each item is ggml's
// column expansion and product, concatenated in item order. A missing bias adds nothing. A packed kernel
// off the CPU fails with "Conv1dModule packed kernels compute on the CPU only".
class Conv1dModule {
public:
    explicit Conv1dModule(Conv1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

    // One chunk of a stream: the convolution over the H frames of `history` followed by the T of `input`
    // (both [1, C_in, ...], F32 with dense rows), T_out = H + T - dilation (kernel_size - 1). Needs stride 1
    // and padding 0 ("Conv1dModule streams need stride 1 and no padding") and H >= 1. History and chunk are
    // read where they lie on the CPU (the column expansion joins them first when the chunk is the shorter).
    ConvStreamOutput build_streaming(const ModuleBuildContext& ctx, const LogicalTensor& history,
                                     const LogicalTensor& input, const ConvWeights& weights) const;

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

// One chunk of a transposed convolution on a stream, cut where the next chunk's frames begin to overlap.
struct ConvTransposeStreamOutput {
    LogicalTensor head;  // [1, C_out, T stride]: finished frames, the carried overlap added
    LogicalTensor tail;  // [1, C_out, K - stride], dense: the overlap for the next chunk, bias taken out
};

// T_out = (T - 1) stride + dilation (kernel_size - 1) - 2 padding + 1. A packed kernel makes one direct
// transposed convolution per item (CPU only: "ConvTranspose1dModule packed kernels compute on the CPU
// only"); otherwise on Cuda, Hip and Metal (dilation 1) a matrix product plus COL2IM_1D overlap-add, and
// elsewhere ggml's transposed convolution, whose padding is applied by cropping its result. Dilation other
// than 1 is rejected off the column path.
class ConvTranspose1dModule {
public:
    explicit ConvTranspose1dModule(ConvTranspose1dConfig config) : config_(config) {}
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const ConvWeights& weights) const;

    // One chunk of a stream on the CPU: input [1, C_in, T], `carry` [1, C_out, K - stride] F32 (the previous
    // chunk's tail, zeros at the start). The head is the chunk's plain result plus bias with the carry added
    // onto its first K - stride frames; the tail holds the frames that reach past T stride, without the
    // bias, so that it is counted once. Needs padding 0, dilation 1 and 0 < K - stride <= T stride
    // ("ConvTranspose1dModule streams need padding 0, dilation 1 and an overlap no longer than the chunk").
    ConvTransposeStreamOutput build_streaming(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                              const ConvWeights& weights, const LogicalTensor& carry) const;

    // One chunk of a stream through a channel-wise kernel stored densely: weight [C, C, K] whose only
    // non-zero entries are [c][c][k], so that channel c is transposed-convolved with its own taps (only the
    // diagonal is read); no bias. Head and tail as build_streaming gives them. Needs in_channels ==
    // out_channels, padding 0 and dilation 1 ("ConvTranspose1dModule channel-wise kernels need equal
    // channels, padding 0 and dilation 1"), and what build_streaming needs of the overlap and the backend.
    ConvTransposeStreamOutput build_channel_wise_streaming(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                           const LogicalTensor& weight,
                                                           const LogicalTensor& carry) const;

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

// True for a kernel packed for the direct convolution: logical [a, b, taps] over a tensor of ggml ne
// [16 in taps, ceil(out / 16)], with (out, in) = (a, b) for `order` out_in_taps and (b, a) for in_out_taps.
bool is_packed_conv_kernel(const LogicalTensor& weight, ggml_ext::ConvKernelOrder order);

// result [B, C, T] plus bias [C] per channel (F32); the result unchanged without a bias.
LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& result, int64_t channels,
                               const std::optional<LogicalTensor>& bias);

// The densified weight as the 1-D convolution path takes it (f32, f16; bf16 -> f16; quantized -> f32);
// throws "<module_name> does not support weight type with the current ggml conv path: <type>".
LogicalTensor prepare_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, const char* module_name);

}  // namespace engine::modules
