/*
 * Checks the direct 1-D convolution, its transposed form and the transposed streaming form against
 * plain loops, at the avx512, avx2 and scalar levels. A kernel starts in a plain logical layout,
 * is rounded by `stored` if the node is F16, and is then packed into lane groups by
 * `packed_input`, while the reference loops read the same values unpacked. A further test compares
 * two ways of running the forward convolution with each other, bit for bit. The last test builds
 * nodes without computing them and checks only their operation counts.
 */
#include "ggml-ext/conv_1d_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

// Kernel values as the node sees them: F16 kernels rounded to half precision first.
std::vector<float> stored(const std::vector<float>& values, ggml_type type) {
    return type == GGML_TYPE_F16 ? test::round_to_f16(values) : values;
}

// A packed kernel tensor holding `kernel` (logical [out, in, taps] or [in, out, taps] as `order` says).
ggml_tensor* packed_input(test::OpGraph& graph, const std::vector<float>& kernel, ggml_type type, ConvKernelOrder order,
                          int64_t out, int64_t in, int64_t taps) {
    // The output channels are rounded up to whole groups: with 16 lanes, 33 channels take 3
    // groups, so 48 lanes are stored for each input and tap. Packing works on F32 whatever `type`
    // is, and only the tensor is created in `type`.
    std::vector<float> packed(static_cast<size_t>(direct_conv_groups(out) * kDirectConvGroupLanes * in * taps));
    pack_direct_conv_kernel(kernel.data(), GGML_TYPE_F32, order, out, in, taps, packed.data());
    return graph.input(type, {kDirectConvGroupLanes * in * taps, direct_conv_groups(out)}, packed);
}

struct ForwardCase {
    std::string label;
    int64_t in, out, taps, frames, history;
    int stride, padding, dilation;
    ggml_type type;
    bool bias;
    int threads;
};

// y[o][t] over [history | input] with zeros outside, in double.
std::vector<float> reference_forward(const ForwardCase& c, const std::vector<float>& w, const std::vector<float>& x,
                                     const std::vector<float>& h, const std::vector<float>& b, int64_t length) {
    const int64_t joined = c.history + c.frames;
    std::vector<float> y(static_cast<size_t>(c.out * length));
    for (int64_t o = 0; o < c.out; ++o) {
        for (int64_t t = 0; t < length; ++t) {
            double sum = c.bias ? b[o] : 0.0;
            for (int64_t i = 0; i < c.in; ++i) {
                for (int64_t k = 0; k < c.taps; ++k) {
                    // p counts frames over the history and the chunk joined. With 6 history
                    // frames, 7 taps and no padding, output 0 reads p = 0..6, which is the whole
                    // history and the chunk's frame 0. A p outside the join adds nothing, which is
                    // how the padding acts as zeros.
                    const int64_t p = t * c.stride + k * c.dilation - c.padding;
                    if (p < 0 || p >= joined) {
                        continue;
                    }
                    const double v = p < c.history ? h[i * c.history + p] : x[i * c.frames + p - c.history];
                    sum += double(w[(o * c.in + i) * c.taps + k]) * v;
                }
            }
            y[o * length + t] = float(sum);
        }
    }
    return y;
}

// Every level against plain loops over the decoder's layer shapes and the awkward ones: output channels
// off the 16-lane groups, one output channel, strides, padding and dilation, a history longer than the
// chunk, lengths off the column blocks, several threads.
TEST(DirectConv, forward_convolution_matches_plain_loops_at_every_level) {
    // In the last row 2 taps with padding 3 make outputs 0 and 1 read only positions -3 to -1, so
    // they must equal the bias alone. In the row with 2 frames and 6 of history, output 1 takes 5
    // frames from the history and 2 from the chunk.
    const std::vector<ForwardCase> cases = {
        {"input convolution with history, f16", 40, 32, 7, 13, 6, 1, 0, 1, GGML_TYPE_F16, true, 2},
        {"1x1 to 33 channels", 8, 33, 1, 5, 0, 1, 0, 1, GGML_TYPE_F32, true, 3},
        {"output convolution, one channel", 12, 1, 3, 40, 2, 1, 0, 1, GGML_TYPE_F16, true, 4},
        {"one channel over many inputs, padded, dilated", 70, 1, 3, 37, 0, 1, 2, 2, GGML_TYPE_F32, false, 3},
        {"strided, padded, dilated", 5, 7, 4, 41, 0, 3, 2, 2, GGML_TYPE_F32, false, 2},
        {"chunk shorter than the history", 6, 17, 7, 2, 6, 1, 0, 1, GGML_TYPE_F32, true, 1},
        {"downsampling", 9, 18, 8, 64, 0, 4, 0, 1, GGML_TYPE_F16, false, 8},
        {"padding wider than the kernel", 3, 4, 2, 5, 0, 1, 3, 1, GGML_TYPE_F32, true, 2},
    };
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, direct_conv_level, [&](CpuLevel) {
        for (const ForwardCase& c : cases) {
            const std::vector<float> w = stored(test::random_values(c.out * c.in * c.taps, 1), c.type);
            const std::vector<float> x = test::random_values(c.in * c.frames, 2);
            const std::vector<float> h = test::random_values(c.in * c.history, 3);
            const std::vector<float> b = test::random_values(c.out, 4);
            test::OpGraph graph;
            ggml_tensor* packed = packed_input(graph, w, c.type, ConvKernelOrder::out_in_taps, c.out, c.in, c.taps);
            ggml_tensor* input = graph.input(GGML_TYPE_F32, {c.frames, c.in}, x);
            ggml_tensor* history = c.history > 0 ? graph.input(GGML_TYPE_F32, {c.history, c.in}, h) : nullptr;
            ggml_tensor* bias = c.bias ? graph.input(GGML_TYPE_F32, {c.out}, b) : nullptr;
            ggml_tensor* y = ggml_conv_1d_direct(graph.ctx(), packed, c.out, c.taps, input, history, bias, c.stride,
                                                 c.padding, c.dilation);
            EXPECT_EQ(added_op_of(y), AddedOp::direct_conv_1d) << c.label;
            // A failed ASSERT returns from this lambda only: it skips the remaining cases of the
            // level, not the rest of the test.
            ASSERT_TRUE(graph.compute({y}, c.threads)) << c.label;
            // The reference takes its length from the node, so the two vectors agree in size and
            // the comparison is about values.
            test::expect_all_near(test::OpGraph::read(y), reference_forward(c, w, x, h, b, y->ne[0]), 1e-4, c.label);
        }
    });
}

// One output channel, and a 1x1 kernel over few input channels, run with the frames on the lanes, whose
// sums must be exactly those of the general blocks. The general form computes the same convolution over
// 200 input channels, the ones past the case's with zero weights (a product 0 x value adds nothing to a
// sum), and with a second output channel where the case has one: the case's output rows must come out with
// the same bits, across the partial sums of 32 channels, the history, the frame blocks' edges, output
// channels off the lane groups and every thread split.
TEST(DirectConv, frames_on_lanes_give_the_bits_of_the_general_form) {
    struct Case {
        const char* label;
        int64_t in, out, taps, history;
    };
    // With sums split every 32 input channels, 70 inputs give parts of 32, 32 and 6. 19 and 40
    // output channels leave 3 and 8 lanes used in the last group of 16.
    const Case cases[] = {
        {"one output channel, 3 taps", 70, 1, 3, 2},
        {"1x1, 45 channels to 19", 45, 19, 1, 0},
        {"1x1, 10 channels to 40, with history", 10, 40, 1, 1},
    };
    constexpr int64_t general_in = 200;
    constexpr int64_t frames = 45;
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, direct_conv_level, [&](CpuLevel) {
        for (const Case& c : cases) {
            for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                for (const int threads : {1, 3}) {
                    // A single output channel would select the very form under test, so the
                    // general convolution gets at least two; the extra row is left out of the
                    // comparison.
                    const int64_t general_out = std::max<int64_t>(c.out, 2);
                    const std::vector<float> wide = stored(test::random_values(general_out * c.in * c.taps, 12), type);
                    // The output channel is the outermost index, so the first out * in * taps
                    // values are whole channels and both convolutions share exactly the same
                    // weights.
                    const std::vector<float> kernel(wide.begin(), wide.begin() + c.out * c.in * c.taps);
                    std::vector<float> general(static_cast<size_t>(general_out * general_in * c.taps), 0.0f);
                    for (int64_t o = 0; o < general_out; ++o) {
                        // Each output channel's row grows from c.in to 200 input channels, so rows
                        // must be copied one by one. For 70 inputs and 3 taps, row 1 moves from
                        // offset 210 to offset 600, and the 390 weights between the rows stay
                        // zero.
                        std::copy_n(wide.begin() + o * c.in * c.taps, c.in * c.taps,
                                    general.begin() + o * general_in * c.taps);
                    }
                    const std::vector<float> x = test::random_values(general_in * frames, 13);
                    const std::vector<float> h = test::random_values(general_in * c.history, 14);
                    const std::vector<float> b = test::random_values(general_out, 15);
                    test::OpGraph graph;
                    const auto conv = [&](const std::vector<float>& w, int64_t in, int64_t out) {
                        // Input and history hold one row per channel, so a prefix of the wide data
                        // is its first `in` channels. Both calls thus see the same samples
                        // wherever the weights are not zero.
                        ggml_tensor* input = graph.input(
                            GGML_TYPE_F32, {frames, in}, std::vector<float>(x.begin(), x.begin() + in * frames));
                        ggml_tensor* past =
                            c.history > 0 ? graph.input(GGML_TYPE_F32, {c.history, in},
                                                        std::vector<float>(h.begin(), h.begin() + in * c.history))
                                          : nullptr;
                        return ggml_conv_1d_direct(
                            graph.ctx(), packed_input(graph, w, type, ConvKernelOrder::out_in_taps, out, in, c.taps),
                            out, c.taps, input, past,
                            graph.input(GGML_TYPE_F32, {out}, std::vector<float>(b.begin(), b.begin() + out)), 1, 0,
                            1);
                    };
                    ggml_tensor* lanes = conv(kernel, c.in, c.out);
                    ggml_tensor* blocks = conv(general, general_in, general_out);
                    ASSERT_TRUE(graph.compute({lanes, blocks}, threads));
                    const std::vector<float> expected = test::OpGraph::read(blocks);
                    // The comparison has no tolerance, so a change in the order of additions in
                    // just one of the two forms can fail here. Both outputs have the same length
                    // (45, 45 and 46 frames for the three cases), which makes the first c.out rows
                    // a plain prefix.
                    EXPECT_EQ(test::OpGraph::read(lanes),
                              std::vector<float>(expected.begin(), expected.begin() + c.out * lanes->ne[0]))
                        << c.label << ", " << ggml_type_name(type) << ", " << threads << " threads";
                }
            }
        }
    });
}

struct TransposedCase {
    std::string label;
    int64_t in, out, taps, frames;
    int stride, padding;
    ggml_type type;
    int threads;
};

// The plain transposed convolution without padding: ne [(T - 1) s + taps, out], bias not added.
std::vector<double> reference_transposed(const TransposedCase& c, const std::vector<float>& w,
                                         const std::vector<float>& x) {
    // The last frame starts at (T - 1) s and spreads over `taps` positions: 9 frames with stride 6
    // and 12 taps give 48 + 12 = 60. Padding and bias are left to the callers, since the streaming
    // test treats the bias differently for head and tail.
    const int64_t length = (c.frames - 1) * c.stride + c.taps;
    std::vector<double> y(static_cast<size_t>(c.out * length), 0.0);
    for (int64_t i = 0; i < c.in; ++i) {
        for (int64_t o = 0; o < c.out; ++o) {
            for (int64_t t = 0; t < c.frames; ++t) {
                for (int64_t k = 0; k < c.taps; ++k) {
                    // Each input frame is scattered over the output instead of each output
                    // gathering its inputs. Neighbouring frames overlap where taps > stride, hence
                    // the += into a zeroed buffer. The kernel is indexed [in, out, taps] here,
                    // against [out, in, taps] in the forward reference.
                    y[o * length + t * c.stride + k] += double(w[(i * c.out + o) * c.taps + k]) * x[i * c.frames + t];
                }
            }
        }
    }
    return y;
}

const std::vector<TransposedCase>& transposed_cases() {
    static const std::vector<TransposedCase> cases = {
        {"stage 0, f16", 70, 18, 12, 9, 6, 0, GGML_TYPE_F16, 2},
        {"stage 1", 16, 8, 10, 7, 5, 0, GGML_TYPE_F32, 3},
        {"stage 2, one frame", 8, 40, 8, 1, 4, 0, GGML_TYPE_F16, 4},
        {"taps off the stride, padded", 3, 5, 5, 11, 2, 1, GGML_TYPE_F32, 2},
        {"long run over many column blocks", 7, 16, 4, 50, 2, 0, GGML_TYPE_F32, 8},
    };
    return cases;
}

TEST(DirectConv, transposed_convolution_matches_plain_loops_at_every_level) {
    std::vector<TransposedCase> cases = transposed_cases();
    // With 2 taps and stride 3 the positions 2, 5, 8, 11 and 14 receive no tap at all and must
    // hold just the bias. Such a shape has no overhang to carry, so it is added for this test
    // alone.
    cases.push_back({"taps below the stride", 4, 3, 2, 6, 3, 0, GGML_TYPE_F32, 2});
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, direct_conv_level, [&](CpuLevel) {
        for (const TransposedCase& c : cases) {
            const std::vector<float> w = stored(test::random_values(c.in * c.out * c.taps, 5), c.type);
            const std::vector<float> x = test::random_values(c.in * c.frames, 6);
            const std::vector<float> b = test::random_values(c.out, 7);
            test::OpGraph graph;
            ggml_tensor* packed = packed_input(graph, w, c.type, ConvKernelOrder::in_out_taps, c.out, c.in, c.taps);
            ggml_tensor* input = graph.input(GGML_TYPE_F32, {c.frames, c.in}, x);
            ggml_tensor* bias = graph.input(GGML_TYPE_F32, {c.out}, b);
            ggml_tensor* y =
                ggml_conv_transpose_1d_direct(graph.ctx(), packed, c.out, c.taps, input, bias, c.stride, c.padding);
            ASSERT_TRUE(graph.compute({y}, c.threads)) << c.label;
            const int64_t full = (c.frames - 1) * c.stride + c.taps;
            const int64_t length = full - 2 * c.padding;
            ASSERT_EQ(y->ne[0], length) << c.label;
            const std::vector<double> sums = reference_transposed(c, w, x);
            std::vector<float> expected;
            for (int64_t o = 0; o < c.out; ++o) {
                for (int64_t n = 0; n < length; ++n) {
                    // Padding trims that many frames from both ends: the padded case has 10 * 2 +
                    // 5 = 25 full frames, of which 1 to 23 remain. The bias is added in double, so
                    // the value is rounded to float once.
                    expected.push_back(float(sums[o * full + n + c.padding] + b[o]));
                }
            }
            test::expect_all_near(test::OpGraph::read(y), expected, 1e-4, c.label);
        }
    });
}

// The stream form: the head carries the bias once and the carry on its first taps - s frames, the tail is
// the bare overhang; two chunks joined by it give one pass's result.
TEST(DirectConv, transposed_stream_adds_the_carry_and_hands_on_the_bare_tail) {
    test::for_each_level({CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar}, direct_conv_level, [&](CpuLevel) {
        for (TransposedCase c : transposed_cases()) {
            // The stream call takes no padding, and the carry needs at least one frame, so taps
            // must exceed the stride. This also keeps the size of the carry buffer positive.
            if (c.padding != 0 || c.taps <= c.stride) {
                continue;
            }
            const int64_t carried = c.taps - c.stride;
            const int64_t kept = c.frames * c.stride;
            const std::vector<float> w = stored(test::random_values(c.in * c.out * c.taps, 8), c.type);
            const std::vector<float> x = test::random_values(c.in * c.frames, 9);
            const std::vector<float> b = test::random_values(c.out, 10);
            const std::vector<float> carry = test::random_values(c.out * carried, 11);
            test::OpGraph graph;
            ggml_tensor* packed = packed_input(graph, w, c.type, ConvKernelOrder::in_out_taps, c.out, c.in, c.taps);
            ggml_tensor* input = graph.input(GGML_TYPE_F32, {c.frames, c.in}, x);
            ggml_tensor* bias = graph.input(GGML_TYPE_F32, {c.out}, b);
            ggml_tensor* carried_in = graph.input(GGML_TYPE_F32, {carried, c.out}, carry);
            ggml_tensor* y = ggml_conv_transpose_1d_direct_stream(graph.ctx(), packed, c.out, c.taps, input, carried_in,
                                                                  bias, c.stride);
            EXPECT_TRUE(is_conv_1d_direct_node(y)) << c.label;
            ASSERT_TRUE(graph.compute({y}, c.threads)) << c.label;
            const std::vector<double> sums = reference_transposed(c, w, x);
            // This equals the reference's row length, since T s + (taps - s) = (T - 1) s + taps;
            // the index into `sums` relies on it. For the one-frame case it is 4 + 4 = 8, and
            // there the carry covers the whole head.
            const int64_t full = kept + carried;
            std::vector<float> expected;
            for (int64_t o = 0; o < c.out; ++o) {
                for (int64_t n = 0; n < kept; ++n) {
                    expected.push_back(float(sums[o * full + n] + b[o] + (n < carried ? carry[o * carried + n] : 0)));
                }
            }
            // A second pass over the channels, because the output holds every head before the
            // first tail. Merging the two loops would interleave them and break the expected
            // order.
            for (int64_t o = 0; o < c.out; ++o) {
                for (int64_t j = 0; j < carried; ++j) {
                    expected.push_back(float(sums[o * full + kept + j]));
                }
            }
            test::expect_all_near(test::OpGraph::read(y), expected, 1e-4, c.label);
        }
    });
}

TEST(DirectConv, counts_its_multiply_adds_for_the_worker_rule) {
    test::OpGraph graph;
    // The values are left empty because the graph is never computed; only shapes enter the counts.
    // 20 output channels need two groups of 16 lanes, hence the 2.
    ggml_tensor* packed = graph.input(GGML_TYPE_F32, {kDirectConvGroupLanes * 4 * 3, 2}, {});
    ggml_tensor* input = graph.input(GGML_TYPE_F32, {10, 4}, {});
    ggml_tensor* forward = ggml_conv_1d_direct(graph.ctx(), packed, 20, 3, input, nullptr, nullptr, 1, 0, 1);
    ggml_tensor* transposed = ggml_conv_transpose_1d_direct(graph.ctx(), packed, 20, 3, input, nullptr, 2, 0);
    // Each multiply-add counts as two operations. The forward form counts output frames, 10 - 3 +
    // 1 = 8, and the transposed form input frames, 10. Both use the real 20 channels, not the 32
    // lanes stored, and a tensor of another kind counts as 0.
    EXPECT_EQ(conv_1d_direct_flops(forward), 2.0 * 20 * 4 * 3 * 8);
    EXPECT_EQ(conv_1d_direct_flops(transposed), 2.0 * 20 * 4 * 3 * 10);
    EXPECT_EQ(conv_1d_direct_flops(input), 0.0);
}

}  // namespace
}  // namespace engine::ggml_ext
