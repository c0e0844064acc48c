// The inner block of the direct 1-D convolutions, one form per instruction-set level, each compiled for its
// instructions in its own file and called only at a level the CPU runs (cpu_kernels.h). Internal to
// server/ggml-ext.
//
// A block is one packed group of 16 output channels by up to kMaxBlockColumns output columns. Every sum
// runs over the input channels in order and, within a channel, over the taps in order, one multiply-add
// at a time, in partial sums of kPartialChannels input channels each started from zero and added to the
// total in order: a sum of thousands of products then rounds like one of a few hundred. The forms differ
// only in whether a multiply-add rounds once (the vector levels) or twice (the scalar one).
#pragma once

#include <cstdint>
#include <utility>

#include <ggml.h>

#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext::detail {

// Output channels per packed group: two AVX2 vectors, one AVX-512 vector.
inline constexpr int kDirectConvLanes = 16;
inline constexpr int kMaxBlockColumns = 12;
inline constexpr int64_t kPartialChannels = 32;

struct DirectConvBlock {
    const void* weights;          // the group's weight at input channel 0 and the first tap: 16 values a tap
    int64_t weight_channel_step;  // elements from one input channel's taps to the next one's
    int64_t weight_tap_step;      // elements from one tap to the next (negative: taps read backwards)
    const float* input;           // input channel 0 at the first tap of column 0
    int64_t input_channel_step;   // floats from one input channel to the next
    int64_t input_column_step;    // floats from one output column to the next
    int64_t input_tap_step;       // floats from one tap to the next
    int64_t channels;             // input channels summed, at least 1
    int64_t taps;                 // taps per input channel, at least 1
    int64_t columns;              // 1 to the level's columns per block
    float* sums;                  // sums[column * sums_column_step + lane]
    int64_t sums_column_step;     // at least 16
};

using DirectConvBlockFunction = void (*)(const DirectConvBlock&);

// A level's block and its most columns per block.
struct DirectConvForm {
    DirectConvBlockFunction block;
    int64_t columns;
};

// Runs Kernel::block<Columns, Taps>(b) for the block's column count (1 .. MostColumns, as the caller
// guarantees) and its tap count, fixed when compiled for the counts the codec's layers use, so that the
// loop over taps unrolls: 1 (1x1 convolutions and the F32 product), 2 (each phase of a transposed
// convolution whose kernel is twice its stride), 3 (the residual units and the output convolution) and
// 7 (the decoder's input convolution); Taps 0 reads any other count from the block.
template <class Kernel, int Taps, int... Columns>
void run_with_columns(const DirectConvBlock& b, std::integer_sequence<int, Columns...> /*counts*/) {
    static constexpr DirectConvBlockFunction kByColumns[] = {&Kernel::template block<Columns + 1, Taps>...};
    kByColumns[b.columns - 1](b);
}

template <class Kernel, int MostColumns>
void run_block(const DirectConvBlock& b) {
    constexpr auto kCounts = std::make_integer_sequence<int, MostColumns>{};
    switch (b.taps) {
        case 1:
            return run_with_columns<Kernel, 1>(b, kCounts);
        case 2:
            return run_with_columns<Kernel, 2>(b, kCounts);
        case 3:
            return run_with_columns<Kernel, 3>(b, kCounts);
        case 7:
            return run_with_columns<Kernel, 7>(b, kCounts);
        default:
            return run_with_columns<Kernel, 0>(b, kCounts);
    }
}

// The form of `level` for weights of `type` (F32 or F16): the plain loops at the scalar level.
DirectConvForm direct_conv_form(CpuLevel level, ggml_type type);

namespace avx512 {
inline constexpr int kColumns = 12;
void direct_conv_block_f32(const DirectConvBlock& block);
void direct_conv_block_f16(const DirectConvBlock& block);
}  // namespace avx512
namespace avx2 {
inline constexpr int kColumns = 6;
void direct_conv_block_f32(const DirectConvBlock& block);
void direct_conv_block_f16(const DirectConvBlock& block);
}  // namespace avx2

}  // namespace engine::ggml_ext::detail
