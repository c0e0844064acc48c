/*
 * Checks the convolution builders for their refusal messages, for output shapes and for values,
 * which are compared with plain loops, hand-worked results or another path through the same
 * module. Which path is built depends on the graph's backend and on whether the kernel is stored
 * or packed, so several tests repeat one input over those choices. Streaming tests use a new graph
 * per chunk and carry history or tails between graphs as plain floats, then join the pieces per
 * channel. Convolution kernels are ordered output, input, taps; transposed ones are ordered input,
 * output, taps.
 */
#include "engine/modules/convolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using runtime::BackendKind;
using test::max_relative_error;
using test::ModuleGraph;
using test::random_values;

// Covers both zero and a negative value, so a check for zero alone would not be enough. Dimensions
// and strides have separate messages, and each call keeps the other group valid.
TEST(ConvolutionConfigs, non_positive_sizes_strides_and_dilations_are_rejected_at_construction) {
    EXPECT_EQ(thrown_message([] { Conv1dConfig(0, 1, 1); }), "Conv1dConfig dimensions must be positive");
    EXPECT_EQ(thrown_message([] { Conv1dConfig(1, 1, 1, 0); }), "Conv1d stride and dilation must be positive");
    EXPECT_EQ(thrown_message([] { ConvTranspose1dConfig(1, 1, 0); }),
              "ConvTranspose1dConfig dimensions must be positive");
    // The last two arguments are padding 0 and dilation 0. Zero padding is accepted elsewhere in
    // these tests, so the dilation is what gets refused.
    EXPECT_EQ(thrown_message([] { ConvTranspose1dConfig(1, 1, 1, 1, 0, 0); }),
              "ConvTranspose1d stride and dilation must be positive");
    EXPECT_EQ(thrown_message([] { DepthwiseConv2dConfig(1, 0, 1); }),
              "DepthwiseConv2dConfig dimensions must be positive");
    EXPECT_EQ(thrown_message([] { DepthwiseConv2dConfig(1, 1, 1, 1, 1, 0, 0, 1, 0); }),
              "DepthwiseConv2d stride and dilation must be positive");
    EXPECT_EQ(thrown_message([] { DepthwiseConv1dConfig(0, 3); }), "DepthwiseConv1dConfig dimensions must be positive");
    EXPECT_EQ(thrown_message([] { DepthwiseConv1dConfig(4, 3, -1); }),
              "DepthwiseConv1d stride and dilation must be positive");
    EXPECT_EQ(thrown_message([] { StreamingConv1dConfig(1, 0, 1); }),
              "StreamingConv1dConfig dimensions must be positive");
    EXPECT_EQ(thrown_message([] { StreamingConv1dConfig(1, 1, 1, 1, 0); }),
              "StreamingConv1d stride and dilation must be positive");
}

// The graphs here are built but never computed, so the refusals have to come from the build
// itself. The two shape checks at the end show that similar requests are accepted when they are
// well formed.
TEST(ConvolutionModules, shapes_and_weight_types_are_checked_with_their_messages) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor x10 = g.input({1, 1, 10}, random_values(10, 1));
    const LogicalTensor x2 = g.input({1, 1, 2}, random_values(2, 1));
    const LogicalTensor x64 = g.input({1, 64, 100}, random_values(6400, 1));
    const LogicalTensor w113 = g.input({1, 1, 3}, random_values(3, 2));
    const LogicalTensor w115 = g.input({1, 1, 5}, random_values(5, 2));
    // Created without data, which is enough because the type is refused or accepted during the
    // build and no values are read.
    const LogicalTensor w_i32 = new_logical_tensor(ctx, GGML_TYPE_I32, {1, 1, 3});
    // Q8_0 stores values in blocks of 32, so the innermost size has to be a multiple of 32; a
    // kernel of 32 taps is the smallest that fits. Over 40 frames it leaves 40 - 32 + 1 = 9
    // outputs.
    const LogicalTensor w_q8 = new_logical_tensor(ctx, GGML_TYPE_Q8_0, {1, 1, 32});
    // Has the same 192 values as the valid depthwise kernel but lacks the middle axis of size 1,
    // so a check of the element count alone would not notice it.
    const LogicalTensor dw_rank2 = g.input({64, 3}, random_values(192, 3));
    const LogicalTensor dw = g.input({64, 1, 3}, random_values(192, 3));
    const LogicalTensor x32 = g.input({1, 1, 40}, random_values(40, 1));

    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] {
             // A kernel of 5 over 2 frames would give 2 - 5 + 1 = -2 outputs. The message is the
             // one TensorShape throws for sizes that are not positive.
             Conv1dModule({1, 1, 5}).build(ctx, x2, {w115, {}});
         },
         "Tensor dimensions must be positive"},
        {[&] {
             Conv1dModule({2, 1, 3}).build(ctx, x10, {w113, {}});
         },
         "input shape mismatch: expected [1, 2, 10], got [1, 1, 10]"},
        {[&] {
             // The input is valid and the kernel has 3 taps where the config says 5, so the
             // weight's shape is what gets reported.
             Conv1dModule({1, 1, 5}).build(ctx, x10, {w113, {}});
         },
         "weight shape mismatch: expected [1, 1, 5], got [1, 1, 3]"},
        {[&] {
             Conv1dModule({1, 1, 3}).build(ctx, x64, {w113, {}});
         },
         "input shape mismatch: expected [1, 1, 100], got [1, 64, 100]"},
        {[&] {
             Conv1dModule({1, 1, 3}).build(ctx, x10, {w_i32, {}});
         },
         "Conv1dModule does not support weight type with the current ggml conv path: i32"},
        {[&] {
             DepthwiseConv1dModule({64, 3, 1, 1}).build(ctx, x64, {dw_rank2, {}});
         },
         "weight rank mismatch: expected [64, 1, 3], got [64, 3]"},
        {[&] {
             // The message names the 2-D config although the 1-D module was called, and the test
             // fixes that wording. Changing the text on either side breaks this entry.
             DepthwiseConv1dModule({64, 3, 1, 1, 1, true}).build(ctx, x64, {dw, {}});
         },
         "bias is required when DepthwiseConv2dConfig.use_bias is true"},
        {[&] {
             // The context is empty too, yet the kernel message is expected, so the sizes must be
             // checked before the context. A kernel of 1 with stride 2 would leave fewer than zero
             // frames to prepend.
             StreamingConv1dModule({1, 1, 1, 2}).build(ModuleBuildContext{}, x10, {w113, {}});
         },
         "StreamingConv1dModule requires effective_kernel >= stride"},
        {[&] {
             Conv1dModule({1, 1, 3}).build(ModuleBuildContext{}, x10, {w113, {}});
         },
         "ModuleBuildContext.ggml is null"},
        {[&] {
             // There is one output channel, so a bias of 2 values does not fit and must not be
             // broadcast.
             Conv1dModule({1, 1, 3}).build(ctx, x10, {w113, g.input({2}, {1, 2})});
         },
         "bias shape mismatch: expected [1], got [2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message(c.action), c.message);
    }
    // Padding 1 on each side makes up for the 2 frames that a kernel of 3 consumes, so the length
    // stays 100.
    EXPECT_EQ(DepthwiseConv1dModule({64, 3, 1, 1, 1, false}).build(ctx, x64, {dw, {}}).shape,
              TensorShape({1, 64, 100}));
    // A quantized weight is widened by the 1-D convolution instead of being rejected.
    EXPECT_EQ(Conv1dModule({1, 1, 32}).build(ctx, x32, {w_q8, {}}).shape, TensorShape({1, 1, 9}));
}

// The same module with use_bias set is built on two backends without a bias. The CPU path accepts
// this and the column path refuses it, so a caller cannot rely on the refusal everywhere.
TEST(ConvolutionModules, transposed_convolution_rejects_a_missing_bias_only_on_the_column_path) {
    ModuleGraph cpu;
    const LogicalTensor x = cpu.input({1, 2, 10}, random_values(20, 1));
    const LogicalTensor w = cpu.input({2, 3, 4}, random_values(24, 2));
    const ConvTranspose1dModule conv({2, 3, 4, 2, 0, 1, true});
    // The length is (10 - 1) * 2 + 4 = 22: the last input frame starts at output 18 and covers 4
    // taps.
    EXPECT_EQ(conv.build(cpu.ctx(), x, {w, {}}).shape, TensorShape({1, 3, 22}));

    ModuleGraph gpu(BackendKind::cuda);
    const LogicalTensor gx = gpu.input({1, 2, 10}, random_values(20, 1));
    const LogicalTensor gw = gpu.input({2, 3, 4}, random_values(24, 2));
    EXPECT_EQ(thrown_message([&] {
                  conv.build(gpu.ctx(), gx, {gw, {}});
              }),
              "ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
    // Uses the CPU graph, which accepted the same tensors above, so dilation 2 is the only reason
    // left for the refusal.
    EXPECT_EQ(thrown_message([&] {
                  ConvTranspose1dModule({2, 3, 4, 2, 0, 2}).build(cpu.ctx(), x, {w, {}});
              }),
              "ConvTranspose1dModule supports dilation 1 only");
}

// Inspects the built node instead of its results, because a widened kernel would give nearly the
// same numbers and the difference would not show.
TEST(ConvolutionModules, half_precision_weights_stay_half_on_the_cpu_transposed_path_only) {
    for (const BackendKind backend : {BackendKind::cpu, BackendKind::vulkan}) {
        ModuleGraph g(backend);
        const LogicalTensor x = g.input({1, 2, 10}, random_values(20, 1));
        const LogicalTensor w = g.input({2, 3, 4}, random_values(24, 2), GGML_TYPE_F16);
        const LogicalTensor y = ConvTranspose1dModule({2, 3, 4, 2, 0, 1, false}).build(g.ctx(), x, {w, {}});
        // The transposed convolution's kernel is its first source (through the batch concat, if any).
        const ggml_tensor* conv = y.tensor->op == GGML_OP_CONV_TRANSPOSE_1D ? y.tensor : y.tensor->src[0];
        // A fatal check, because the next line reads the node's first source and that is the
        // kernel only if this really is the transposed convolution.
        ASSERT_EQ(conv->op, GGML_OP_CONV_TRANSPOSE_1D);
        EXPECT_EQ(conv->src[0]->type, backend == BackendKind::cpu ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
}

// Plain-loop 1-D convolution, logical layouts [O, I, K] x [B, I, T] -> [B, O, T_out].
std::vector<float> reference_conv(const std::vector<float>& w, const std::vector<float>& x, int64_t b_count,
                                  int64_t i_count, int64_t o_count, int64_t t, int64_t k_count, int stride, int pad,
                                  int dil) {
    // Integer division drops a last window that does not fit completely. With t = 12, padding 1,
    // kernel 3 and stride 2 this is (12 + 2 - 2 - 1) / 2 + 1 = 5 + 1 = 6.
    const int64_t t_out = (t + 2 * pad - dil * (k_count - 1) - 1) / stride + 1;
    std::vector<float> y(static_cast<size_t>(b_count * o_count * t_out));
    for (int64_t b = 0; b < b_count; ++b) {
        for (int64_t o = 0; o < o_count; ++o) {
            for (int64_t s = 0; s < t_out; ++s) {
                double sum = 0;
                for (int64_t i = 0; i < i_count; ++i) {
                    for (int64_t k = 0; k < k_count; ++k) {
                        // Maps output frame s and tap k to an input frame. With padding 1, the
                        // first tap of the first window lands on -1; skipping it has the same
                        // effect as reading a zero there.
                        const int64_t p = s * stride + k * dil - pad;
                        if (p >= 0 && p < t) {
                            // The kernel index runs over outputs, then inputs, then taps, and the
                            // input index over batch, channel and frame. The sum stays in double
                            // so that the reference adds little rounding of its own.
                            sum += double(w[(o * i_count + i) * k_count + k]) * x[(b * i_count + i) * t + p];
                        }
                    }
                }
                y[(b * o_count + o) * t_out + s] = float(sum);
            }
        }
    }
    return y;
}

// Uses 3 batch items with different random values, so a path that repeats one item or mixes items
// fails the comparison with the loop.
TEST(ConvolutionModules, a_batch_gives_each_item_its_own_convolution_on_every_path) {
    const int64_t b = 3, ci = 4, co = 5, t = 12, k = 3;
    const auto xv = random_values(b * ci * t, 7);
    const auto wv = random_values(co * ci * k, 8);
    const auto expected = reference_conv(wv, xv, b, ci, co, t, k, 2, 1, 1);
    // The CPU's whole-batch column expansion, and ggml's per-item one of the other backends.
    for (const BackendKind backend : {BackendKind::cpu, BackendKind::vulkan}) {
        ModuleGraph g(backend);
        const LogicalTensor x = g.input({b, ci, t}, xv);
        const LogicalTensor w = g.input({co, ci, k}, wv);
        // Stride 2, padding 1, dilation 1 and no bias, in that order. They must match the
        // arguments given to reference_conv above, which adds no bias either.
        const LogicalTensor y = Conv1dModule({ci, co, k, 2, 1, 1, false}).build(g.ctx(), x, {w, {}});
        EXPECT_EQ(y.shape, TensorShape({b, co, 6}));
        EXPECT_LT(max_relative_error(g.compute(y), expected), 1e-5) << "backend " << static_cast<int>(backend);
    }
}

TEST(ConvolutionModules, streaming_convolution_prepends_the_first_frame_or_zeros) {
    // A kernel that reads only its first tap shows the prepended frames: kernel 3, stride 1 prepends 2.
    ModuleGraph g;
    const LogicalTensor x = g.input({1, 1, 4}, {5, 6, 7, 8});
    const LogicalTensor w = g.input({1, 1, 3}, {1, 0, 0});
    // The last config value selects what is prepended. With 1 the padded input is 5 5 5 6 7 8 and
    // the first tap reads 5 5 5 6; with 0 it is 0 0 5 6 7 8 and gives 0 0 5 6.
    const LogicalTensor replicate = StreamingConv1dModule({1, 1, 3, 1, 1, false, 1}).build(g.ctx(), x, {w, {}});
    const LogicalTensor zero = StreamingConv1dModule({1, 1, 3, 1, 1, false, 0}).build(g.ctx(), x, {w, {}});
    const LogicalTensor w4 = g.input({1, 1, 4}, {0, 0, 0, 1});  // reads the newest frame of each window
    // A kernel of 4 with stride 2 also prepends 2 frames, since 4 - 2 = 2. The windows over 5 5 5
    // 6 7 8 are 5 5 5 6 and 5 6 7 8, and their newest frames are 6 and 8.
    const LogicalTensor strided = StreamingConv1dModule({1, 1, 4, 2, 1, false, 1}).build(g.ctx(), x, {w4, {}});
    EXPECT_EQ(strided.shape, TensorShape({1, 1, 2}));
    const auto out = g.compute({replicate, zero, strided});
    EXPECT_EQ(out[0], (std::vector<float>{5, 5, 5, 6}));
    EXPECT_EQ(out[1], (std::vector<float>{0, 0, 5, 6}));
    EXPECT_EQ(out[2], (std::vector<float>{6, 8}));
}

// Passes the same bias to both modules, so the flag alone decides whether it is applied.
TEST(ConvolutionModules, a_supplied_bias_is_added_only_with_use_bias) {
    ModuleGraph g;
    const LogicalTensor x = g.input({1, 1, 3}, {1, 2, 3});
    // One tap per output channel: the first copies the input and the second doubles it. The last
    // value is then 3 * 2 + 20 = 26 with the bias and 6 without.
    const LogicalTensor w = g.input({2, 1, 1}, {1, 2});
    const LogicalTensor bias = g.input({2}, {10, 20});
    const LogicalTensor y = Conv1dModule({1, 2, 1, 1, 0, 1, true}).build(g.ctx(), x, {w, bias});
    const LogicalTensor no_bias = Conv1dModule({1, 2, 1, 1, 0, 1, false}).build(g.ctx(), x, {w, bias});
    const auto out = g.compute({y, no_bias});
    EXPECT_EQ(out[0], (std::vector<float>{11, 12, 13, 22, 24, 26}));
    EXPECT_EQ(out[1], (std::vector<float>{1, 2, 3, 2, 4, 6}));
}

// The sizes are small enough for a direct loop, which computes each output by gathering the input
// frames that reach it instead of spreading each input frame over the outputs.
TEST(ConvolutionModules, both_transposed_paths_and_padding_agree_with_a_plain_loop) {
    const int64_t b = 2, ci = 3, co = 2, t = 5, k = 4;
    const auto xv = random_values(b * ci * t, 3);
    const auto wv = random_values(ci * co * k, 4);
    const auto bv = random_values(co, 5);
    for (const int pad : {0, 1}) {
        const int stride = 2;
        // Padding trims both ends of the full result: 4 * 2 + 4 = 12 frames without padding and 10
        // with padding 1.
        const int64_t t_out = (t - 1) * stride + k - 2 * pad;
        std::vector<float> expected(b * co * t_out);
        for (int64_t bb = 0; bb < b; ++bb) {
            for (int64_t o = 0; o < co; ++o) {
                for (int64_t n = 0; n < t_out; ++n) {
                    // Starting from the bias adds it once per output frame, however many input
                    // frames overlap there.
                    double sum = bv[o];
                    for (int64_t i = 0; i < ci; ++i) {
                        for (int64_t s = 0; s < t; ++s) {
                            // Input frame s covers outputs from s * stride before trimming, so
                            // this is the tap that reaches output n. With padding 1 and n = 2,
                            // frame 0 contributes tap 3, frame 1 contributes tap 1 and frame 2
                            // gives -1 and is skipped.
                            const int64_t kk = n + pad - s * stride;
                            if (kk >= 0 && kk < k) {
                                // The kernel index has the input channel outermost, the reverse of
                                // the ordinary convolution. Using the other order here would read
                                // the wrong taps without any error, as the total size is the same.
                                sum += double(wv[(i * co + o) * k + kk]) * xv[(bb * ci + i) * t + s];
                            }
                        }
                    }
                    expected[(bb * co + o) * t_out + n] = float(sum);
                }
            }
        }
        for (const BackendKind backend : {BackendKind::cpu, BackendKind::metal}) {
            ModuleGraph g(backend);
            const LogicalTensor x = g.input({b, ci, t}, xv);
            const LogicalTensor w = g.input({ci, co, k}, wv);
            const LogicalTensor bias = g.input({co}, bv);
            const LogicalTensor y =
                ConvTranspose1dModule({ci, co, k, stride, pad, 1, true}).build(g.ctx(), x, {w, bias});
            EXPECT_EQ(y.shape, TensorShape({b, co, t_out}));
            EXPECT_LT(max_relative_error(g.compute(y), expected), 1e-5)
                << "padding " << pad << " backend " << static_cast<int>(backend);
        }
    }
}

// A kernel packed for the direct convolution, as core::add_conv_kernel makes it, holding `values` (logical
// `shape`, ordered as `order` says).
LogicalTensor packed_kernel(ModuleGraph& g, const std::vector<float>& values, const TensorShape& shape,
                            ggml_ext::ConvKernelOrder order) {
    // The order decides which logical axis counts as output. Both this flag and the packing call
    // below must use the same order, or the sizes and the values would disagree.
    const bool out_first = order == ggml_ext::ConvKernelOrder::out_in_taps;
    const int64_t out = shape.dims[out_first ? 0 : 1];
    const int64_t in = shape.dims[out_first ? 1 : 0];
    const int64_t taps = shape.dims[2];
    const int64_t groups = ggml_ext::direct_conv_groups(out);
    // Sized in whole groups of lanes, not by the number of output channels. Entries that the
    // packing might leave untouched are zero from this construction.
    std::vector<float> packed(static_cast<size_t>(groups * ggml_ext::kDirectConvGroupLanes * in * taps));
    ggml_ext::pack_direct_conv_kernel(values.data(), GGML_TYPE_F32, order, out, in, taps, packed.data());
    const LogicalTensor t = g.input({groups, ggml_ext::kDirectConvGroupLanes * in * taps}, packed);
    // The ggml tensor is a flat [groups, values per group] matrix while the handle keeps the
    // kernel's logical shape. The handle is assembled by hand because wrap_logical_tensor requires
    // the ggml sizes to match the logical ones.
    EXPECT_TRUE(is_packed_conv_kernel(LogicalTensor{t.tensor, shape, GGML_TYPE_F32}, order));
    return LogicalTensor{t.tensor, shape, GGML_TYPE_F32};
}

// A packed kernel takes the direct convolution; its results are the other paths' (batches, stride,
// padding, dilation, bias), and it refuses any backend but the CPU.
TEST(ConvolutionModules, packed_kernels_give_the_results_of_the_stored_ones) {
    // The kernel is larger in outputs than in inputs, with 18 and 5 channels, so confusing the two
    // orders would change the shape as well as the values.
    const int64_t b = 2, ci = 5, co = 18, t = 13, k = 4;
    const auto xv = random_values(b * ci * t, 21);
    const auto wv = random_values(co * ci * k, 22);
    const auto tv = random_values(ci * co * k, 23);
    const auto bv = random_values(co, 24);
    ModuleGraph g;
    const LogicalTensor x = g.input({b, ci, t}, xv);
    const LogicalTensor bias = g.input({co}, bv);
    const LogicalTensor w = g.input({co, ci, k}, wv);
    const LogicalTensor w_packed = packed_kernel(g, wv, {co, ci, k}, ggml_ext::ConvKernelOrder::out_in_taps);
    const LogicalTensor tw = g.input({ci, co, k}, tv);
    const LogicalTensor tw_packed = packed_kernel(g, tv, {ci, co, k}, ggml_ext::ConvKernelOrder::in_out_taps);
    // Stride 2, padding 3 and dilation 2 give (13 + 6 - 6 - 1) / 2 + 1 = 7 frames, so edge windows
    // reach into the padding on both sides.
    const Conv1dModule conv({ci, co, k, 2, 3, 2, true});
    // Stride 3 and padding 1 give (13 - 1) * 3 + 4 - 2 = 38 frames.
    const ConvTranspose1dModule transposed({ci, co, k, 3, 1, 1, true});
    // Results 0 and 2 come from the stored kernels and serve as references for 1 and 3. All four
    // share one input and one bias within a single graph.
    const auto out =
        g.compute({conv.build(g.ctx(), x, {w, bias}), conv.build(g.ctx(), x, {w_packed, bias}),
                   transposed.build(g.ctx(), x, {tw, bias}), transposed.build(g.ctx(), x, {tw_packed, bias})});
    EXPECT_LT(max_relative_error(out[1], out[0]), 1e-5);
    EXPECT_LT(max_relative_error(out[3], out[2]), 1e-5);

    ModuleGraph gpu(BackendKind::cuda);
    const LogicalTensor gx = gpu.input({1, ci, t}, random_values(ci * t, 1));
    const LogicalTensor gw = packed_kernel(gpu, wv, {co, ci, k}, ggml_ext::ConvKernelOrder::out_in_taps);
    // The bias is also absent although the module asks for one, but the expected message is about
    // the backend. The packed kernel must therefore be refused before the missing bias is
    // reported.
    EXPECT_EQ(thrown_message([&] {
                  conv.build(gpu.ctx(), gx, {gw, {}});
              }),
              "Conv1dModule packed kernels compute on the CPU only");
}

// Chunks of a stream, each convolved after the history the previous one handed on, give one pass over the
// whole input after zero history: chunks longer and shorter than the history, stored and packed kernels.
TEST(ConvolutionModules, a_streamed_convolution_in_chunks_equals_one_pass) {
    const int64_t ci = 6, co = 20, k = 5, t = 17;
    // With stride 1 and dilation 1, an output frame reads its own input frame and the 4 before it,
    // so the history holds k - 1 = 4 frames.
    const int64_t past = k - 1;
    const auto xv = random_values(ci * t, 31);
    const auto wv = random_values(co * ci * k, 32);
    const auto bv = random_values(co, 33);
    // One pass: zero history in front of the whole input.
    std::vector<float> padded(static_cast<size_t>(ci * (t + past)), 0.0f);
    for (int64_t c = 0; c < ci; ++c) {
        // Rows grow from 17 to 21 frames, so channel c moves from offset c * 17 to c * 21 + 4 and
        // the first 4 frames of each row stay zero.
        std::copy_n(xv.begin() + c * t, t, padded.begin() + c * (t + past) + past);
    }
    // Padding is 0 here because the zero history is already part of the input. The result has 21 -
    // 5 + 1 = 17 frames, one for each original frame.
    std::vector<float> expected = reference_conv(wv, padded, 1, ci, co, t + past, k, 1, 0, 1);
    for (int64_t o = 0; o < co; ++o) {
        for (int64_t i = 0; i < t; ++i) {
            // reference_conv has no bias argument, so the bias is added afterwards to match the
            // module under test.
            expected[o * t + i] += bv[o];
        }
    }
    const Conv1dModule conv({ci, co, k, 1, 0, 1, true});
    for (const bool packed : {false, true}) {
        // Reset for each kind of kernel, so the packed stream starts from silence and not from the
        // end of the stored one.
        std::vector<float> history(static_cast<size_t>(ci * past), 0.0f);
        // Chunk outputs are ordered by channel and then frame, so appending whole chunks would
        // interleave channels. Each channel collects its own frames and the rows are joined at the
        // end.
        std::vector<std::vector<float>> rows(static_cast<size_t>(co));
        int64_t start = 0;
        // The chunk lengths must add up to t: 2 + 9 + 1 + 5 = 17. After the chunk of 2, the
        // history has to be two of the old zeros followed by the two new frames, so a version that
        // keeps only new frames would fail.
        for (const int64_t n : {int64_t{2}, int64_t{9}, int64_t{1}, int64_t{5}}) {
            ModuleGraph g;
            std::vector<float> chunk;
            for (int64_t c = 0; c < ci; ++c) {
                chunk.insert(chunk.end(), xv.begin() + c * t + start, xv.begin() + c * t + start + n);
            }
            const LogicalTensor w = packed ? packed_kernel(g, wv, {co, ci, k}, ggml_ext::ConvKernelOrder::out_in_taps)
                                           : g.input({co, ci, k}, wv);
            const ConvStreamOutput streamed = conv.build_streaming(g.ctx(), g.input({1, ci, past}, history),
                                                                   g.input({1, ci, n}, chunk), {w, g.input({co}, bv)});
            // Fatal, because the slices below assume exactly n frames per channel and would
            // otherwise read outside the output.
            ASSERT_EQ(streamed.output.shape, TensorShape({1, co, n}));
            const auto out = g.compute({streamed.output, streamed.next_history});
            for (int64_t o = 0; o < co; ++o) {
                rows[o].insert(rows[o].end(), out[0].begin() + o * n, out[0].begin() + (o + 1) * n);
            }
            // Copies the values out because this graph ends with the iteration. The next chunk
            // feeds them in again as an ordinary input.
            history = out[1];
            start += n;
        }
        std::vector<float> joined;
        for (const auto& row : rows) {
            joined.insert(joined.end(), row.begin(), row.end());
        }
        EXPECT_LT(max_relative_error(joined, expected), 1e-5) << (packed ? "packed" : "stored");
    }
}

// Streams the [ci, t] input `xv` through `build_chunk` in chunks of 1, 5 and 3 frames, each head getting
// the tail the previous chunk handed on, and returns the heads joined per output channel with the last
// tail appended, its channel's bias (none when `bias` is empty) added back: one pass without padding.
using StreamChunkBuilder =
    std::function<ConvTransposeStreamOutput(ModuleGraph&, const LogicalTensor& chunk, const LogicalTensor& carry)>;
// Callers must pass an xv with t = 9 frames, the sum of the fixed chunk lengths, and a carried
// equal to the kernel length minus the stride. The joined rows then hold 9 * stride + carried
// frames, the same as (9 - 1) * stride + kernel.
std::vector<float> streamed_in_chunks(const std::vector<float>& xv, int64_t ci, int64_t co, int64_t t, int64_t stride,
                                      int64_t carried, const std::vector<float>& bias,
                                      const StreamChunkBuilder& build_chunk) {
    // Nothing comes before the first chunk, so the tail added to its head is zero.
    std::vector<float> carry(static_cast<size_t>(co * carried), 0.0f);
    std::vector<std::vector<float>> rows(static_cast<size_t>(co));
    int64_t start = 0;
    for (const int64_t n : {int64_t{1}, int64_t{5}, int64_t{3}}) {
        ModuleGraph g;
        std::vector<float> chunk;
        for (int64_t c = 0; c < ci; ++c) {
            chunk.insert(chunk.end(), xv.begin() + c * t + start, xv.begin() + c * t + start + n);
        }
        // A new graph is made for each chunk, so build_chunk has to create its weights in the
        // graph it is given and cannot reuse tensors from an earlier call.
        const ConvTransposeStreamOutput streamed =
            build_chunk(g, g.input({1, ci, n}, chunk), g.input({1, co, carried}, carry));
        const auto out = g.compute({streamed.head, streamed.tail});
        for (int64_t o = 0; o < co; ++o) {
            // A head holds n * stride finished frames per channel. The frames after those still
            // wait for input from the next chunk and are returned as the tail.
            rows[o].insert(rows[o].end(), out[0].begin() + o * n * stride, out[0].begin() + (o + 1) * n * stride);
        }
        carry = out[1];
        start += n;
    }
    // Ties the fixed chunk lengths to the caller's t. Changing either one alone would compare a
    // stream with a pass of a different length.
    EXPECT_EQ(start, t);
    std::vector<float> joined;
    for (int64_t o = 0; o < co; ++o) {
        joined.insert(joined.end(), rows[o].begin(), rows[o].end());
        for (int64_t j = 0; j < carried; ++j) {
            // Tails carry no bias, because the next head adds it when it finishes those frames.
            // The last tail has no next head, so its bias is added here.
            joined.push_back(carry[o * carried + j] + (bias.empty() ? 0.0f : bias[o]));
        }
    }
    return joined;
}

// A transposed convolution in chunks, each head getting the tail the previous chunk handed on, gives one
// pass without padding: the overlapped frames carry the bias once.
TEST(ConvolutionModules, a_streamed_transposed_convolution_in_chunks_equals_one_pass) {
    const int64_t ci = 7, co = 17, k = 6, stride = 3, t = 9;
    // Neighbouring input frames overlap by 6 - 3 = 3 output frames, and these are what one chunk
    // hands to the next.
    const int64_t carried = k - stride;
    const auto xv = random_values(ci * t, 41);
    const auto wv = random_values(ci * co * k, 42);
    const auto bv = random_values(co, 43);
    const ConvTranspose1dModule transposed({ci, co, k, stride, 0, 1, true});
    std::vector<float> whole;
    {
        ModuleGraph g;
        whole = g.compute(
            transposed.build(g.ctx(), g.input({1, ci, t}, xv), {g.input({ci, co, k}, wv), g.input({co}, bv)}));
    }
    // The whole pass has 8 * 3 + 6 = 30 frames per channel. The stream gives 27 frames in its
    // heads and 3 in the last tail.
    const int64_t full = (t - 1) * stride + k;
    for (const bool packed : {false, true}) {
        const std::vector<float> joined = streamed_in_chunks(
            xv, ci, co, t, stride, carried, bv,
            [&](ModuleGraph& g, const LogicalTensor& chunk, const LogicalTensor& carry) {
                const LogicalTensor w = packed
                                            ? packed_kernel(g, wv, {ci, co, k}, ggml_ext::ConvKernelOrder::in_out_taps)
                                            : g.input({ci, co, k}, wv);
                // The module is given the bias even though tails leave it out, because the heads
                // do need it.
                return transposed.build_streaming(g.ctx(), chunk, {w, g.input({co}, bv)}, carry);
            });
        // Fatal, so that the comparison below works on vectors of the expected length.
        ASSERT_EQ(joined.size(), static_cast<size_t>(co * full));
        EXPECT_LT(max_relative_error(joined, whole), 1e-5) << (packed ? "packed" : "stored");
    }
}

// The channel-wise form on a stream (each channel with its own taps, read from the diagonal of a dense
// kernel) joins as one pass of the whole dense kernel does; entries off the diagonal are never read.
TEST(ConvolutionModules, a_streamed_channel_wise_transposed_convolution_in_chunks_equals_one_pass) {
    const int64_t c = 5, k = 8, stride = 4, t = 9;
    const auto xv = random_values(c * t, 51);
    const auto taps = random_values(c * k, 52);
    // The reference kernel is zero off the diagonal, which makes the dense convolution treat each
    // channel separately and gives the same result as the channel-wise form.
    std::vector<float> diagonal(static_cast<size_t>(c * c * k), 0.0f);
    std::vector<float> cluttered = random_values(c * c * k, 53);
    for (int64_t i = 0; i < c; ++i) {
        for (int64_t j = 0; j < k; ++j) {
            // Entry (i, i) starts at (i * c + i) * k. For channel 2 and tap 3 the index is (2 * 5
            // + 2) * 8 + 3 = 99.
            diagonal[(i * c + i) * k + j] = taps[i * k + j];
            // The same taps are placed among random values off the diagonal. If the channel-wise
            // build read any of those, its result would differ from the zero-filled reference.
            cluttered[(i * c + i) * k + j] = taps[i * k + j];
        }
    }
    const ConvTranspose1dModule transposed({c, c, k, stride, 0, 1, false});
    std::vector<float> whole;
    {
        ModuleGraph g;
        whole =
            g.compute(transposed.build(g.ctx(), g.input({1, c, t}, xv), {g.input({c, c, k}, diagonal), std::nullopt}));
    }
    // The empty bias matches the module's missing one, so the last tail is appended unchanged.
    // With k = 8 and stride 4 the carried tail is 4 frames.
    const std::vector<float> joined = streamed_in_chunks(
        xv, c, c, t, stride, k - stride, {},
        [&](ModuleGraph& g, const LogicalTensor& chunk, const LogicalTensor& carry) {
            return transposed.build_channel_wise_streaming(g.ctx(), chunk, g.input({c, c, k}, cluttered), carry);
        });
    // Each of the 5 channels has 8 * 4 + 8 = 40 frames, 200 in all.
    ASSERT_EQ(joined.size(), static_cast<size_t>(c * ((t - 1) * stride + k)));
    EXPECT_LT(max_relative_error(joined, whole), 1e-5);
}

}  // namespace
}  // namespace engine::modules
