// Convolution modules: shape checks, weight-type adaptation and the ggml nodes of each path.
#include "engine/modules/convolution.h"

#include <ggml.h>

#include <stdexcept>
#include <string>

#include "engine/modules/layout_modules.h"
#include "engine/modules/module_support.h"
#include "ggml-ext/col2im_1d.h"
#include "ggml-ext/conv_1d_fast.h"

namespace engine::modules {
namespace {

using detail::require_context;
using detail::wrap_f32;

// One message covers the whole list, so callers group sizes that share a text. The int32 strides
// and dilations widen to int64 in the list without a narrowing error.
void check_sizes(std::initializer_list<int64_t> sizes, const char* message) {
    for (const int64_t size : sizes) {
        if (size < 1) {
            throw std::runtime_error(message);
        }
    }
}

// Output frames of a convolution: the dilated kernel spans dilation * (kernel - 1) + 1 frames and
// steps by stride over the padded input. For t 10, kernel 3, stride 2, padding 1, dilation 1 this
// is (10 + 2 - 2 - 1) / 2 + 1 = 5. It holds only when the padded input is at least as long as that
// span, which is not checked here.
int64_t conv_length(int64_t t, int64_t kernel, int32_t stride, int32_t padding, int32_t dilation) {
    return (t + 2 * int64_t{padding} - int64_t{dilation} * (kernel - 1) - 1) / stride + 1;
}

LogicalTensor cast_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, ggml_type type) {
    return wrap_logical_tensor(ggml_cast(ctx.ggml, weight.tensor, type), weight.shape, type);
}

// Returns the error instead of throwing it, so the throw stands at the call site and the compiler
// sees that the calling function ends there.
std::runtime_error unsupported_weight(const std::string& prefix, const LogicalTensor& weight) {
    return std::runtime_error(prefix + ggml_type_name(detail::ggml_type_of(weight)));
}

// f32 and f16 kept, bf16 narrowed to f16, quantized widened to f32 when `widen_quantized`.
LogicalTensor half_or_full_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, bool widen_quantized,
                                  const std::string& error_prefix) {
    const LogicalTensor dense = materialize_logical_tensor(ctx, weight);
    const ggml_type type = detail::ggml_type_of(dense);
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return dense;
    }
    if (type == GGML_TYPE_BF16) {
        return cast_weight(ctx, dense, GGML_TYPE_F16);
    }
    if (widen_quantized && ggml_is_quantized(type)) {
        return cast_weight(ctx, dense, GGML_TYPE_F32);
    }
    // Reached by the remaining types, such as I32 or F64.
    throw unsupported_weight(error_prefix, dense);
}

// f32 kept; f16, bf16 and quantized widened to f32 (any type when `any_type`).
LogicalTensor full_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, bool any_type,
                          const std::string& error_prefix) {
    const LogicalTensor dense = materialize_logical_tensor(ctx, weight);
    const ggml_type type = detail::ggml_type_of(dense);
    if (type == GGML_TYPE_F32) {
        return dense;
    }
    // With `any_type` the error below cannot be reached: each type other than f32 goes to
    // ggml_cast.
    if (any_type || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type)) {
        return cast_weight(ctx, dense, GGML_TYPE_F32);
    }
    throw unsupported_weight(error_prefix, dense);
}

// Item b of a dense [B, C, T] tensor as a [C, T] view (ggml ne T by C).
LogicalTensor batch_item(const ModuleBuildContext& ctx, const LogicalTensor& input, int64_t b) {
    // ggml lists axes innermost first, so [B, C, T] is ne (T, C, B): nb[1] steps one channel and
    // nb[2] one item. With C 4 and T 10 in F32 these are 40 and 160 bytes, and item 2 starts at
    // byte 320. The view shares the input's memory, and the offset is right only for a dense
    // tensor.
    const int64_t channels = input.shape.dims[1];
    const int64_t frames = input.shape.dims[2];
    ggml_tensor* view = ggml_view_2d(ctx.ggml, input.tensor, frames, channels, input.tensor->nb[1],
                                     static_cast<size_t>(b) * input.tensor->nb[2]);
    return wrap_logical_tensor(view, TensorShape{channels, frames}, input.type);
}

// Appends item results [1, C, T] along the batch axis in order.
LogicalTensor append_item(const ModuleBuildContext& ctx, const LogicalTensor& accumulated, const LogicalTensor& item) {
    // Callers start from an empty tensor, so the first item passes through as it is. A batch of
    // one therefore adds no concatenation, and a batch of B adds B - 1.
    if (!accumulated.is_valid()) {
        return item;
    }
    return ConcatModule({0}).build(ctx, accumulated, item);
}

// Common first steps of the 1-D modules: context, rank, channel count, weight shape.
void check_conv_1d_inputs(const ModuleBuildContext& ctx, const LogicalTensor& input, int64_t channels,
                          const LogicalTensor& weight, const TensorShape& weight_shape) {
    // The rank check must come before the shape check, which reads dims[2]. The expected input
    // shape repeats the input's own batch and frame counts, so only the channel count is really
    // tested. The weight check uses the logical shape, which a packed kernel carries as well as a
    // dense one.
    require_context(ctx);
    input.expect_rank_between(3, 3, "input");
    input.expect_shape(TensorShape{input.shape.dims[0], channels, input.shape.dims[2]}, "input");
    weight.expect_shape(weight_shape, "weight");
}

// The bias a packed kernel's node adds as it stores: dense F32 [C_out], or none.
ggml_tensor* stored_bias(const ModuleBuildContext& ctx, bool use_bias, const std::optional<LogicalTensor>& bias,
                         int64_t channels) {
    // The configuration wins over the weights: a bias that is present but not asked for is
    // ignored. One that is asked for but absent also gives null, so the convolution runs without
    // it and no error is raised.
    if (!use_bias || !bias) {
        return nullptr;
    }
    bias->expect_shape(TensorShape{channels}, "bias");
    return detail::dense_f32(ctx, *bias).tensor;
}

void require_cpu(const ModuleBuildContext& ctx, const char* message) {
    if (ctx.backend != runtime::BackendKind::cpu) {
        throw std::runtime_error(message);
    }
}

// The last `count` frames from `first` of a [1, C, T] tensor with dense rows, as a dense tensor of its own.
LogicalTensor frames_copy(const ModuleBuildContext& ctx, const LogicalTensor& source, int64_t first, int64_t count) {
    // The view keeps the source's row stride and only shifts the start, so its rows have gaps
    // between them until ggml_cont packs them. For T 8, first 6 and count 2, each channel row
    // starts 24 bytes in and gives frames 6 and 7. The caller must keep first + count within T.
    ggml_tensor* t = source.tensor;
    ggml_tensor* view = ggml_view_2d(ctx.ggml, t, count, t->ne[1], t->nb[1], static_cast<size_t>(first) * t->nb[0]);
    return wrap_f32(ggml_cont(ctx.ggml, view), TensorShape{1, t->ne[1], count});
}

// The overlap that a chunk of `frames` frames hands on through a streamed transposed convolution,
// K - stride frames, checked against what a stream can carry.
int64_t stream_overlap(const ConvTranspose1dConfig& c, int64_t frames) {
    // With K 16 and stride 8 the overlap is 8 frames, and one input frame is enough. With K 32 it
    // is 24, and the chunk needs three input frames. In a shorter chunk the incoming carry would
    // run past the finished head into the tail. An overlap below 1 leaves nothing to hand on and
    // is refused as well.
    const int64_t carried = c.kernel_size - c.stride;
    if (c.padding != 0 || c.dilation != 1 || carried < 1 || carried > frames * c.stride) {
        throw std::runtime_error(
            "ConvTranspose1dModule streams need padding 0, dilation 1 and an overlap no longer than the chunk");
    }
    return carried;
}

// Head [1, C, kept] and tail [1, C, carried] of a chunk that the streamed overlap-add wrote as two dense
// blocks, one after the other. The tail leaves as a copy of its own: a view would hold the whole chunk
// for the rest of the graph, where the allocator can reuse its memory once the head has been read.
ConvTransposeStreamOutput split_stream_chunk(const ModuleBuildContext& ctx, ggml_tensor* chunk, int64_t channels,
                                             int64_t kept, int64_t carried) {
    // The tail block starts after channels * kept floats, and each block has its own row length.
    // With 2 channels, 16 kept and 8 carried frames, the head's rows lie 64 bytes apart and the
    // tail starts at byte 128 with rows 32 bytes apart. The head stays a view into the chunk.
    ggml_tensor* tail = ggml_cont(
        ctx.ggml, ggml_view_2d(ctx.ggml, chunk, carried, channels, static_cast<size_t>(carried) * sizeof(float),
                               static_cast<size_t>(channels * kept) * sizeof(float)));
    ggml_tensor* head = ggml_view_2d(ctx.ggml, chunk, kept, channels, static_cast<size_t>(kept) * sizeof(float), 0);
    return {wrap_f32(head, TensorShape{1, channels, kept}), wrap_f32(tail, TensorShape{1, channels, carried})};
}

}  // namespace

// Tells a packed kernel from a dense one by comparing the ggml extents with the logical shape,
// which still names channels and taps. A dense kernel is laid out as ne (taps, second dimension,
// first dimension), while a packed one is a matrix with one row per group of output channels. The
// caller passes the order its module uses, [out, in, taps] for convolutions and [in, out, taps]
// for transposed ones; the wrong order swaps the two channel counts in the test.
bool is_packed_conv_kernel(const LogicalTensor& weight, ggml_ext::ConvKernelOrder order) {
    const ggml_tensor* t = weight.tensor;
    // The null test comes first because the type is read through the pointer.
    if (t == nullptr || weight.shape.rank != 3 || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)) {
        return false;
    }
    const bool out_first = order == ggml_ext::ConvKernelOrder::out_in_taps;
    const int64_t out = weight.shape.dims[out_first ? 0 : 1];
    const int64_t in = weight.shape.dims[out_first ? 1 : 0];
    const int64_t taps = weight.shape.dims[2];
    return ggml_is_matrix(t) && ggml_is_contiguous(t) && t->ne[0] == ggml_ext::kDirectConvGroupLanes * in * taps &&
           t->ne[1] == ggml_ext::direct_conv_groups(out);
}

Conv1dConfig::Conv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_, int32_t padding_,
                           int32_t dilation_, bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    // Two calls, so the message tells a bad size from a bad step. A stride of 0 would divide by
    // zero in conv_length. Padding is stored unchecked.
    check_sizes({in_channels, out_channels, kernel_size}, "Conv1dConfig dimensions must be positive");
    check_sizes({stride, dilation}, "Conv1d stride and dilation must be positive");
}

ConvTranspose1dConfig::ConvTranspose1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_, int32_t padding_,
                                             int32_t dilation_, bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    check_sizes({in_channels, out_channels, kernel_size}, "ConvTranspose1dConfig dimensions must be positive");
    check_sizes({stride, dilation}, "ConvTranspose1d stride and dilation must be positive");
}

// Each pair of arguments goes height first, then width. They are plain integers side by side, so a
// swapped pair compiles without complaint.
DepthwiseConv2dConfig::DepthwiseConv2dConfig(int64_t channels_, int64_t kh, int64_t kw, int32_t sh, int32_t sw,
                                             int32_t ph, int32_t pw, int32_t dh, int32_t dw, bool bias)
    : channels(channels_),
      kernel_h(kh),
      kernel_w(kw),
      stride_h(sh),
      stride_w(sw),
      padding_h(ph),
      padding_w(pw),
      dilation_h(dh),
      dilation_w(dw),
      use_bias(bias) {
    check_sizes({channels, kernel_h, kernel_w}, "DepthwiseConv2dConfig dimensions must be positive");
    check_sizes({stride_h, stride_w, dilation_h, dilation_w}, "DepthwiseConv2d stride and dilation must be positive");
}

DepthwiseConv1dConfig::DepthwiseConv1dConfig(int64_t channels_, int64_t kernel, int32_t stride_, int32_t padding_,
                                             int32_t dilation_, bool bias)
    : channels(channels_),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    check_sizes({channels, kernel_size}, "DepthwiseConv1dConfig dimensions must be positive");
    check_sizes({stride, dilation}, "DepthwiseConv1d stride and dilation must be positive");
}

// There is no padding argument, because StreamingConv1dModule::build derives the padding from
// kernel, dilation and stride. The mode is stored as given, and a value other than replicate leads
// to a zero block there.
StreamingConv1dConfig::StreamingConv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_,
                                             int32_t dilation_, bool bias, int32_t mode)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      dilation(dilation_),
      use_bias(bias),
      pad_mode(mode) {
    check_sizes({in_channels, out_channels, kernel_size}, "StreamingConv1dConfig dimensions must be positive");
    check_sizes({stride, dilation}, "StreamingConv1d stride and dilation must be positive");
}

LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& result, int64_t channels,
                               const std::optional<LogicalTensor>& bias) {
    // A missing bias leaves the result as it is. Whether a bias is wanted at all is the caller's
    // decision, made from use_bias before this call.
    if (!bias) {
        return result;
    }
    bias->expect_shape(TensorShape{channels}, "bias");
    const LogicalTensor dense = materialize_logical_tensor(ctx, result);
    const LogicalTensor dense_bias = detail::dense_f32(ctx, *bias);
    // Broadcast over frames and batch items: no repeated copy of the bias.
    ggml_tensor* column = ggml_reshape_3d(ctx.ggml, dense_bias.tensor, 1, channels, 1);
    // ggml_add broadcasts its second operand to the shape of its first, so the result has to come
    // first and the column of ne (1, C, 1) second.
    return wrap_f32(ggml_add(ctx.ggml, dense.tensor, column), dense.shape);
}

LogicalTensor prepare_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, const char* module_name) {
    return half_or_full_weight(
        ctx, weight, true,
        std::string(module_name) + " does not support weight type with the current ggml conv path: ");
}

// Chooses among three paths. A packed kernel goes to the direct node, which adds the bias itself.
// A dense kernel on the CPU goes through one node for the whole batch. Other backends expand
// columns and multiply for each item. The two dense paths meet again at the end, where the bias is
// added.
LogicalTensor Conv1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const ConvWeights& weights) const {
    const Conv1dConfig& c = config_;
    check_conv_1d_inputs(ctx, input, c.in_channels, weights.weight,
                         TensorShape{c.out_channels, c.in_channels, c.kernel_size});
    const int64_t batch = input.shape.dims[0];
    // The reshapes below depend on this length: ggml asserts that the element counts agree, so a
    // formula that differs from what the nodes produce would abort the build.
    const int64_t t_out = conv_length(input.shape.dims[2], c.kernel_size, c.stride, c.padding, c.dilation);
    const TensorShape out_shape{batch, c.out_channels, t_out};
    const TensorShape item_shape{1, c.out_channels, t_out};

    // This test has to come before prepare_conv_weight. Packed values are grouped by lanes, and
    // the dense paths would read them as taps in the wrong places.
    if (is_packed_conv_kernel(weights.weight, ggml_ext::ConvKernelOrder::out_in_taps)) {
        require_cpu(ctx, "Conv1dModule packed kernels compute on the CPU only");
        ggml_tensor* bias = stored_bias(ctx, c.use_bias, weights.bias, c.out_channels);
        const LogicalTensor x = detail::dense_f32(ctx, input);
        LogicalTensor result;
        for (int64_t b = 0; b < batch; ++b) {
            const LogicalTensor item = batch_item(ctx, x, b);
            // The null argument is the slot for earlier frames, which build_streaming fills with
            // its history. Kernel and bias are the same tensors for each item.
            ggml_tensor* y =
                ggml_ext::ggml_conv_1d_direct(ctx.ggml, weights.weight.tensor, c.out_channels, c.kernel_size,
                                              item.tensor, nullptr, bias, c.stride, c.padding, c.dilation);
            result =
                append_item(ctx, result, wrap_f32(ggml_reshape_3d(ctx.ggml, y, t_out, c.out_channels, 1), item_shape));
        }
        // Returns without add_channel_bias, since the node has already added the bias and a second
        // pass would count it twice.
        return result;
    }
    const LogicalTensor weight = prepare_conv_weight(ctx, weights.weight, "Conv1dModule");
    const LogicalTensor x = detail::dense_f32(ctx, input);
    LogicalTensor result;
    if (ctx.backend == runtime::BackendKind::cpu) {
        // The whole batch in one column expansion that copies each channel's taps as runs, then one product.
        result = wrap_f32(
            ggml_ext::ggml_conv_1d_fast(ctx.ggml, weight.tensor, x.tensor, c.stride, c.padding, c.dilation), out_shape);
    } else {
        // Column expansion in the weight's own type (f32 columns keep f32 accuracy), then one product per
        // item: [C_in K, T_out] x [C_in K, C_out] -> [T_out, C_out].
        ggml_tensor* kernel_rows =
            ggml_reshape_2d(ctx.ggml, weight.tensor, c.kernel_size * c.in_channels, c.out_channels);
        for (int64_t b = 0; b < batch; ++b) {
            const LogicalTensor item = batch == 1 ? x : batch_item(ctx, x, b);
            // The zeros are stride, padding and dilation of the second axis, which the `false` for
            // two dimensions switches off. The kernel tensor gives only its shape here; its values
            // enter in the product below.
            ggml_tensor* columns = ggml_im2col(ctx.ggml, weight.tensor, item.tensor, c.stride, 0, c.padding, 0,
                                               c.dilation, 0, false, detail::ggml_type_of(weight));
            // ggml_mul_mat sums over the innermost axis and puts the rows of its first operand
            // innermost in the result. With the columns first, the product has frames innermost
            // and needs no transpose: K 3, C_in 2, T_out 5 and C_out 4 give (6, 5) times (6, 4),
            // so ne (5, 4).
            ggml_tensor* product =
                ggml_mul_mat(ctx.ggml, ggml_reshape_2d(ctx.ggml, columns, columns->ne[0], t_out), kernel_rows);
            result = append_item(ctx, result,
                                 wrap_f32(ggml_reshape_3d(ctx.ggml, product, t_out, c.out_channels, 1), item_shape));
        }
    }
    return c.use_bias ? add_channel_bias(ctx, result, c.out_channels, weights.bias) : result;
}

// Convolves the history followed by the chunk as one sequence and returns the last frames of that
// sequence, as many as the history had, for the next call. The history length thus stays the same
// from call to call.
ConvStreamOutput Conv1dModule::build_streaming(const ModuleBuildContext& ctx, const LogicalTensor& history,
                                               const LogicalTensor& input, const ConvWeights& weights) const {
    const Conv1dConfig& c = config_;
    // A larger stride would make the sampling phase depend on the chunk lengths, and padding would
    // put zeros at each chunk border, so the chunks would no longer join into the output of one
    // long convolution.
    if (c.stride != 1 || c.padding != 0) {
        throw std::runtime_error("Conv1dModule streams need stride 1 and no padding");
    }
    check_conv_1d_inputs(ctx, input, c.in_channels, weights.weight,
                         TensorShape{c.out_channels, c.in_channels, c.kernel_size});
    input.expect_shape(TensorShape{1, c.in_channels, input.shape.dims[2]}, "input");
    history.expect_rank_between(3, 3, "history");
    history.expect_shape(TensorShape{1, c.in_channels, history.shape.dims[2]}, "history");
    const int64_t frames = input.shape.dims[2];
    const int64_t past = history.shape.dims[2];
    // With a history of dilation * (K - 1) frames the output has as many frames as the chunk. For
    // K 3 and dilation 2, 4 past and 8 new frames give 12 - 4 - 1 + 1 = 8.
    const TensorShape out_shape{1, c.out_channels, conv_length(past + frames, c.kernel_size, 1, 0, c.dilation)};
    const LogicalTensor x = detail::dense_f32(ctx, input);
    const LogicalTensor h = detail::dense_f32(ctx, history);
    // A chunk shorter than the history: the next history reaches into the old one, so it comes from the join.
    const auto joined = [&] {
        // A lambda, so the concatenation enters the graph only on the paths that need it. ggml's
        // axis 0 is the frame axis.
        return wrap_f32(ggml_concat(ctx.ggml, h.tensor, x.tensor, 0), TensorShape{1, c.in_channels, past + frames});
    };
    if (is_packed_conv_kernel(weights.weight, ggml_ext::ConvKernelOrder::out_in_taps)) {
        require_cpu(ctx, "Conv1dModule packed kernels compute on the CPU only");
        // History and chunk are read where they lie.
        ggml_tensor* y = ggml_ext::ggml_conv_1d_direct(
            ctx.ggml, weights.weight.tensor, c.out_channels, c.kernel_size, x.tensor, h.tensor,
            stored_bias(ctx, c.use_bias, weights.bias, c.out_channels), 1, 0, c.dilation);
        // Example with 4 past frames: a chunk of 8 gives its own frames 4 to 7. A chunk of 2 makes
        // a join of 6, and the copy from frame 2 takes the two newest old frames and both new
        // ones.
        const LogicalTensor next =
            frames >= past ? frames_copy(ctx, x, frames - past, past) : frames_copy(ctx, joined(), frames, past);
        return {wrap_f32(y, out_shape), next};
    }
    const LogicalTensor weight = prepare_conv_weight(ctx, weights.weight, "Conv1dModule");
    // build repeats the work on the joined input and adds the bias itself. As stride is 1 and
    // padding 0 here, its output length equals out_shape. Starting at `frames` in the join leaves
    // exactly `past` frames, whichever part is longer.
    if (ctx.backend != runtime::BackendKind::cpu || frames < past) {
        const LogicalTensor whole = joined();
        return {build(ctx, whole, weights), frames_copy(ctx, whole, frames, past)};
    }
    // From here the backend is the CPU and the chunk is at least as long as the history, so frames
    // - past cannot be negative.
    const LogicalTensor next = frames_copy(ctx, x, frames - past, past);
    // Columns over history and chunk where they lie: [C_in K, T_out] x [C_in K, C_out] -> [T_out, C_out].
    ggml_tensor* columns =
        ggml_ext::ggml_im2col_fast_1d_history(ctx.ggml, weight.tensor, h.tensor, x.tensor, c.dilation);
    const int64_t t_out = columns->ne[1];
    ggml_tensor* kernel_rows = ggml_reshape_2d(ctx.ggml, weight.tensor, c.kernel_size * c.in_channels, c.out_channels);
    ggml_tensor* product =
        ggml_mul_mat(ctx.ggml, ggml_reshape_2d(ctx.ggml, columns, columns->ne[0], t_out), kernel_rows);
    const LogicalTensor result = wrap_f32(ggml_reshape_3d(ctx.ggml, product, t_out, c.out_channels, 1), out_shape);
    // The node above multiplies only, so the bias is added here, while the packed and joined paths
    // have returned with theirs included.
    return {c.use_bias ? add_channel_bias(ctx, result, c.out_channels, weights.bias) : result, next};
}

LogicalTensor DepthwiseConv2dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           const ConvWeights& weights) const {
    const DepthwiseConv2dConfig& c = config_;
    require_context(ctx);
    input.expect_rank_between(4, 4, "input");
    const int64_t batch = input.shape.dims[0];
    input.expect_shape(TensorShape{batch, c.channels, input.shape.dims[2], input.shape.dims[3]}, "input");
    // One kernel per channel: the second dimension is 1 because no channel reads another.
    weights.weight.expect_shape(TensorShape{c.channels, 1, c.kernel_h, c.kernel_w}, "weight");
    const TensorShape out_shape{batch, c.channels,
                                conv_length(input.shape.dims[2], c.kernel_h, c.stride_h, c.padding_h, c.dilation_h),
                                conv_length(input.shape.dims[3], c.kernel_w, c.stride_w, c.padding_w, c.dilation_w)};

    const LogicalTensor weight =
        full_weight(ctx, weights.weight, false,
                    "DepthwiseConv2dModule does not support weight type with the current ggml depthwise conv path: ");
    const LogicalTensor x = detail::dense_f32(ctx, input);
    // ggml takes the innermost axis first, so width comes before height in each pair, the reverse
    // of the configuration's order. With equal values on both axes a swap would not show.
    ggml_tensor* conv = ggml_conv_2d_dw_direct(ctx.ggml, weight.tensor, x.tensor, c.stride_w, c.stride_h, c.padding_w,
                                               c.padding_h, c.dilation_w, c.dilation_h);
    const LogicalTensor result = wrap_f32(conv, out_shape);
    if (!c.use_bias) {
        return result;
    }
    // Here a missing bias is an error, unlike in add_channel_bias, which passes the result on. The
    // convolution nodes are already in the context when this throws.
    if (!weights.bias) {
        throw std::runtime_error("bias is required when DepthwiseConv2dConfig.use_bias is true");
    }
    weights.bias->expect_shape(TensorShape{c.channels}, "bias");
    const LogicalTensor bias = materialize_logical_tensor(ctx, *weights.bias);
    // For [B, C, H, W] the channels are ggml axis 2, so the bias becomes ne (1, 1, C, 1) and is
    // then repeated to the full size of the result before the addition.
    ggml_tensor* column = ggml_reshape_4d(ctx.ggml, bias.tensor, 1, 1, c.channels, 1);
    return wrap_f32(ggml_add(ctx.ggml, result.tensor, ggml_repeat(ctx.ggml, column, result.tensor)), out_shape);
}

// Runs the 1-D case as a 2-D convolution over an image of height 1. Errors about a missing bias
// therefore come from DepthwiseConv2dModule and carry its wording.
LogicalTensor DepthwiseConv1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           const ConvWeights& weights) const {
    const DepthwiseConv1dConfig& c = config_;
    check_conv_1d_inputs(ctx, input, c.channels, weights.weight, TensorShape{c.channels, 1, c.kernel_size});
    const int64_t batch = input.shape.dims[0];
    const int64_t frames = input.shape.dims[2];

    // bf16 is narrowed to f16 here, and DepthwiseConv2dModule::build then widens f16 to f32, so
    // the convolution itself sees f32 taps.
    const LogicalTensor weight = prepare_conv_weight(ctx, weights.weight, "DepthwiseConv1dModule");
    const LogicalTensor x = detail::dense_f32(ctx, input);
    const LogicalTensor x4 = reshape_logical_tensor(ctx, x, TensorShape{batch, c.channels, 1, frames});
    const LogicalTensor w4 = reshape_logical_tensor(ctx, weight, TensorShape{c.channels, 1, 1, c.kernel_size});
    // Height gets kernel 1, stride 1, padding 0 and dilation 1, so its output length is (1 - 0 -
    // 1) / 1 + 1 = 1, and the last reshape can drop that axis without losing values.
    const DepthwiseConv2dModule conv2d(
        {c.channels, 1, c.kernel_size, 1, c.stride, 0, c.padding, 1, c.dilation, c.use_bias});
    const LogicalTensor y4 = conv2d.build(ctx, x4, {w4, weights.bias});
    return reshape_logical_tensor(ctx, y4, TensorShape{batch, c.channels, y4.shape.dims[3]});
}

// Tries a packed kernel first, then a matrix product with overlap-add on CUDA, HIP and Metal, and
// last ggml's own transposed convolution. Each path builds one item at a time and appends it in
// batch order.
LogicalTensor ConvTranspose1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           const ConvWeights& weights) const {
    const ConvTranspose1dConfig& c = config_;
    check_conv_1d_inputs(ctx, input, c.in_channels, weights.weight,
                         TensorShape{c.in_channels, c.out_channels, c.kernel_size});
    const int64_t batch = input.shape.dims[0];
    const int64_t frames = input.shape.dims[2];
    // The last frame starts at (frames - 1) * stride and the kernel reaches past it; padding cuts
    // both ends. For 5 frames, K 4, stride 2, padding 1 and dilation 1: 8 + 3 - 2 + 1 = 10.
    const int64_t t_out = (frames - 1) * c.stride + int64_t{c.dilation} * (c.kernel_size - 1) - 2 * c.padding + 1;
    const TensorShape item_shape{1, c.out_channels, t_out};
    const std::string type_error =
        "ConvTranspose1dModule does not support weight type with the current ggml "
        "conv-transpose path: ";

    if (is_packed_conv_kernel(weights.weight, ggml_ext::ConvKernelOrder::in_out_taps)) {
        require_cpu(ctx, "ConvTranspose1dModule packed kernels compute on the CPU only");
        // The direct node takes no dilation argument, so a dilated kernel has to be refused before
        // the call.
        if (c.dilation != 1) {
            throw std::runtime_error("ConvTranspose1dModule supports dilation 1 only");
        }
        if (c.padding < 0) {
            throw std::runtime_error("ConvTranspose1dModule padding must be non-negative");
        }
        ggml_tensor* bias = stored_bias(ctx, c.use_bias, weights.bias, c.out_channels);
        const LogicalTensor x = detail::dense_f32(ctx, input);
        LogicalTensor result;
        for (int64_t b = 0; b < batch; ++b) {
            const LogicalTensor item = batch_item(ctx, x, b);
            ggml_tensor* y = ggml_ext::ggml_conv_transpose_1d_direct(
                ctx.ggml, weights.weight.tensor, c.out_channels, c.kernel_size, item.tensor, bias, c.stride, c.padding);
            result =
                append_item(ctx, result, wrap_f32(ggml_reshape_3d(ctx.ggml, y, t_out, c.out_channels, 1), item_shape));
        }
        return result;
    }

    const bool gpu = ctx.backend == runtime::BackendKind::cuda || ctx.backend == runtime::BackendKind::hip ||
                     ctx.backend == runtime::BackendKind::metal;
    // A dilation other than 1 skips this path on a GPU too and ends at the dilation error below.
    if (gpu && c.dilation == 1) {
        const LogicalTensor x = materialize_logical_tensor(ctx, input);
        const LogicalTensor weight = full_weight(ctx, weights.weight, true, type_error);
        // Rows o K + k of [C_in] values: ggml ne (K, C_out, C_in) -> (C_in, K, C_out).
        ggml_tensor* rows =
            ggml_reshape_2d(ctx.ggml, ggml_cont(ctx.ggml, ggml_permute(ctx.ggml, weight.tensor, 1, 2, 0, 3)),
                            c.in_channels, c.kernel_size * c.out_channels);
        ggml_tensor* bias_row = nullptr;
        if (c.use_bias) {
            // This path throws on a missing bias, where the packed path and add_channel_bias go on
            // without one.
            if (!weights.bias) {
                throw std::runtime_error("ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
            }
            weights.bias->expect_shape(TensorShape{c.out_channels}, "bias");
            bias_row =
                ggml_reshape_2d(ctx.ggml, materialize_logical_tensor(ctx, *weights.bias).tensor, 1, c.out_channels);
        }
        LogicalTensor result;
        for (int64_t b = 0; b < batch; ++b) {
            const LogicalTensor item = batch_item(ctx, x, b);
            // Channels must be innermost, because ggml_mul_mat sums over that axis: entry o K + k
            // of column t becomes the sum over input channels i of w[i][o][k] x[i][t].
            ggml_tensor* frame_rows = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, item.tensor));  // ne (C_in, T)
            ggml_tensor* columns = ggml_mul_mat(ctx.ggml, rows, frame_rows);                       // ne (C_out K, T)
            // Adds column t into the signal from sample t * stride on and drops `padding` samples
            // at either end, which is why the reshape to t_out fits.
            ggml_tensor* signal =
                ggml_ext::ggml_col2im_1d(ctx.ggml, columns, c.stride, static_cast<int>(c.out_channels), c.padding);
            // The bias comes after the overlap-add. One output sample collects taps from several
            // frames, so a bias put into the columns would be counted once for each of them.
            if (bias_row != nullptr) {
                signal = ggml_add(ctx.ggml, signal, bias_row);
            }
            result = append_item(ctx, result,
                                 wrap_f32(ggml_reshape_3d(ctx.ggml, signal, t_out, c.out_channels, 1), item_shape));
        }
        return result;
    }

    // ggml's transposed convolution computes only padding 0 and dilation 1 and aborts otherwise.
    if (c.dilation != 1) {
        throw std::runtime_error("ConvTranspose1dModule supports dilation 1 only");
    }
    if (c.padding < 0) {
        throw std::runtime_error("ConvTranspose1dModule padding must be non-negative");
    }
    const LogicalTensor x = detail::dense_f32(ctx, input);
    // The CPU path keeps f16 taps as they are, while the other backends get f32. Quantized weights
    // are widened to f32 in both cases.
    const LogicalTensor weight = ctx.backend == runtime::BackendKind::cpu
                                     ? half_or_full_weight(ctx, weights.weight, true, type_error)
                                     : full_weight(ctx, weights.weight, false, type_error);
    LogicalTensor result;
    for (int64_t b = 0; b < batch; ++b) {
        const LogicalTensor item = batch_item(ctx, x, b);
        ggml_tensor* full = ggml_conv_transpose_1d(ctx.ggml, weight.tensor, item.tensor, c.stride, 0, 1);
        // The unpadded result is t_out + 2 * padding frames long. In the example of 5 frames, K 4,
        // stride 2 and padding 1 it has 12, and the view takes frames 1 to 10. Without padding the
        // copy is skipped.
        if (c.padding > 0) {
            // The padded result is the unpadded one without `padding` frames at either end.
            full = ggml_cont(ctx.ggml, ggml_view_2d(ctx.ggml, full, t_out, c.out_channels, full->nb[1],
                                                    static_cast<size_t>(c.padding) * full->nb[0]));
        }
        result =
            append_item(ctx, result, wrap_f32(ggml_reshape_3d(ctx.ggml, full, t_out, c.out_channels, 1), item_shape));
    }
    return c.use_bias ? add_channel_bias(ctx, result, c.out_channels, weights.bias) : result;
}

// Turns a chunk into the samples no later chunk can change, the head, and the overlap that the
// next chunk still adds to, the tail. The caller passes the tail back as `carry` with the next
// chunk, in stream order.
ConvTransposeStreamOutput ConvTranspose1dModule::build_streaming(const ModuleBuildContext& ctx,
                                                                 const LogicalTensor& input, const ConvWeights& weights,
                                                                 const LogicalTensor& carry) const {
    const ConvTranspose1dConfig& c = config_;
    check_conv_1d_inputs(ctx, input, c.in_channels, weights.weight,
                         TensorShape{c.in_channels, c.out_channels, c.kernel_size});
    input.expect_shape(TensorShape{1, c.in_channels, input.shape.dims[2]}, "input");
    const int64_t frames = input.shape.dims[2];
    // Head and tail together make up the full transposed output, (frames - 1) * stride + K. For 4
    // frames, K 16 and stride 8, 32 kept and 8 carried samples make 40 = 24 + 16.
    const int64_t kept = frames * c.stride;
    const int64_t carried = stream_overlap(c, frames);
    require_cpu(ctx, "ConvTranspose1dModule streams compute on the CPU only");
    // The carry is required from the first chunk on; its length depends only on K and stride, so
    // chunks of different lengths can follow one another.
    carry.expect_shape(TensorShape{1, c.out_channels, carried}, "carry");
    ggml_tensor* bias = stored_bias(ctx, c.use_bias, weights.bias, c.out_channels);
    ggml_tensor* carried_in = detail::dense_f32(ctx, carry).tensor;
    const LogicalTensor x = detail::dense_f32(ctx, input);
    ggml_tensor* chunk = nullptr;
    // Both branches must leave the chunk in the same layout, the dense head block followed by the
    // dense tail block, because split_stream_chunk computes its offsets from that.
    if (is_packed_conv_kernel(weights.weight, ggml_ext::ConvKernelOrder::in_out_taps)) {
        chunk = ggml_ext::ggml_conv_transpose_1d_direct_stream(ctx.ggml, weights.weight.tensor, c.out_channels,
                                                               c.kernel_size, x.tensor, carried_in, bias, c.stride);
    } else {
        // Rows o K + k of [C_in] values (ggml ne (K, C_out, C_in) -> (C_in, K C_out)) times frame rows
        // (ggml ne (C_in, T)) give columns ne (C_out K, T); the overlap-add with bias, carry and cut is one
        // node writing head and tail as two dense blocks.
        const LogicalTensor weight =
            full_weight(ctx, weights.weight, true,
                        "ConvTranspose1dModule does not support weight type with the current ggml conv-transpose "
                        "path: ");
        // ggml_mul_mat sums over the innermost axis, so the input channels are permuted there; the
        // copy makes the permuted tensor contiguous for the reshape.
        ggml_tensor* rows =
            ggml_reshape_2d(ctx.ggml, ggml_cont(ctx.ggml, ggml_permute(ctx.ggml, weight.tensor, 1, 2, 0, 3)),
                            c.in_channels, c.kernel_size * c.out_channels);
        ggml_tensor* frame_rows =
            ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, ggml_reshape_2d(ctx.ggml, x.tensor, frames, c.in_channels)));
        chunk = ggml_ext::ggml_col2im_1d_stream(ctx.ggml, ggml_mul_mat(ctx.ggml, rows, frame_rows), carried_in, bias,
                                                c.stride, static_cast<int>(c.out_channels));
    }
    return split_stream_chunk(ctx, chunk, c.out_channels, kept, carried);
}

// Streams a kernel in which each channel feeds only itself. Only the taps [c][c][k] are read, so
// the result equals that of the full kernel just when the entries off the diagonal are zero.
// Neither use_bias nor a bias is looked at.
ConvTransposeStreamOutput ConvTranspose1dModule::build_channel_wise_streaming(const ModuleBuildContext& ctx,
                                                                              const LogicalTensor& input,
                                                                              const LogicalTensor& weight,
                                                                              const LogicalTensor& carry) const {
    const ConvTranspose1dConfig& c = config_;
    // Equal channel counts make the first two weight dimensions square, which the walk along the
    // diagonal below relies on.
    if (c.in_channels != c.out_channels || c.padding != 0 || c.dilation != 1) {
        throw std::runtime_error(
            "ConvTranspose1dModule channel-wise kernels need equal channels, padding 0 and dilation 1");
    }
    const int64_t channels = c.in_channels;
    check_conv_1d_inputs(ctx, input, channels, weight, TensorShape{channels, channels, c.kernel_size});
    input.expect_shape(TensorShape{1, channels, input.shape.dims[2]}, "input");
    const int64_t frames = input.shape.dims[2];
    const int64_t carried = stream_overlap(c, frames);
    require_cpu(ctx, "ConvTranspose1dModule streams compute on the CPU only");
    carry.expect_shape(TensorShape{1, channels, carried}, "carry");
    const LogicalTensor x = detail::dense_f32(ctx, input);
    // The diagonal view below needs the dense strides. For K 4 and 3 channels in F32, nb[1] is 16
    // and nb[2] is 48, so steps of 64 bytes land on [0][0], [1][1] and [2][2].
    const LogicalTensor dense = materialize_logical_tensor(ctx, weight);
    // Taps [c][c][k]: ggml ne (K, C) with a row stride of one input and one output channel. Column row t of
    // the overlap-add holds x[c][t] w[c][c][k] at c K + k.
    ggml_tensor* diagonal = ggml_cont(ctx.ggml, ggml_view_2d(ctx.ggml, dense.tensor, c.kernel_size, channels,
                                                             dense.tensor->nb[1] + dense.tensor->nb[2], 0));
    // Casting after the diagonal has been taken converts C * K values instead of C * C * K.
    if (diagonal->type != GGML_TYPE_F32) {
        diagonal = ggml_cast(ctx.ggml, diagonal, GGML_TYPE_F32);
    }
    // Gives ne (1, C, T): the leading axis of 1 is what lets each input value be repeated over the
    // K taps.
    ggml_tensor* frame_major = ggml_reshape_3d(
        ctx.ggml, ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, ggml_reshape_2d(ctx.ggml, x.tensor, frames, channels))),
        1, channels, frames);
    // Serves only as the target shape for ggml_repeat; its contents are not read.
    ggml_tensor* taps = ggml_new_tensor_3d(ctx.ggml, GGML_TYPE_F32, c.kernel_size, channels, frames);
    // The taps broadcast over the frames as the second operand. This takes C * K * T products,
    // where the full matrix product of build_streaming takes C times as many.
    ggml_tensor* columns = ggml_mul(ctx.ggml, ggml_repeat(ctx.ggml, frame_major, taps),
                                    ggml_reshape_3d(ctx.ggml, diagonal, c.kernel_size, channels, 1));
    // The overlap-add with the carry and the cut, as in build_streaming: one node writing head and tail.
    ggml_tensor* chunk = ggml_ext::ggml_col2im_1d_stream(
        ctx.ggml, ggml_reshape_2d(ctx.ggml, columns, c.kernel_size * channels, frames),
        detail::dense_f32(ctx, carry).tensor, nullptr, c.stride, static_cast<int>(channels));
    // The same split as in build_streaming, so the tail can be passed back as the next carry.
    return split_stream_chunk(ctx, chunk, channels, frames * c.stride, carried);
}

// Pads on the left only and then runs a plain convolution, so an output frame never depends on
// input after its own window. Nothing is kept between calls: each call pads from its own first
// frame, unlike Conv1dModule::build_streaming, which takes a history.
LogicalTensor StreamingConv1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           const ConvWeights& weights) const {
    const StreamingConv1dConfig& c = config_;
    const int64_t effective_kernel = (c.kernel_size - 1) * c.dilation + 1;
    // Otherwise the padding computed below would be negative.
    if (effective_kernel < c.stride) {
        throw std::runtime_error("StreamingConv1dModule requires effective_kernel >= stride");
    }
    require_context(ctx);
    input.expect_rank_between(3, 3, "input");
    // This padding gives T / stride output frames when stride divides T. With K 3, dilation 2 and
    // stride 2 the kernel spans 5 frames and the padding is 3; 8 input frames become 11, and (11 -
    // 4 - 1) / 2 + 1 = 4.
    const int64_t pad = effective_kernel - c.stride;
    LogicalTensor padded = input;
    if (pad > 0) {
        const int64_t batch = input.shape.dims[0];
        const int64_t channels = input.shape.dims[1];
        // Repeats the first frame of each channel `pad` times, which is already the block that
        // replicate mode needs.
        const LogicalTensor first = SliceModule({2, 0, 1}).build(ctx, input);
        LogicalTensor block = RepeatModule(TensorShape{batch, channels, pad}).build(ctx, first);
        // Scaling the block by 0 turns it into zero padding of the same shape inside the graph, so
        // no separate constant tensor has to be filled by the caller.
        if (c.pad_mode != static_cast<int32_t>(StreamingPadMode::replicate)) {
            block = wrap_f32(ggml_scale(ctx.ggml, materialize_logical_tensor(ctx, block).tensor, 0.0f), block.shape);
        }
        padded = ConcatModule({2}).build(ctx, block, input);
    }
    // Padding is 0 because the frames are already in place; more here would also pad the right
    // end. The channel count, the weight shape and a packed kernel are handled by
    // Conv1dModule::build.
    const Conv1dModule conv({c.in_channels, c.out_channels, c.kernel_size, c.stride, 0, c.dilation, c.use_bias});
    return conv.build(ctx, padded, weights);
}

}  // namespace engine::modules
