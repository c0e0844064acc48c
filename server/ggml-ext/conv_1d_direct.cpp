// DIRECT_CONV_1D: kernel packing, constructors and the CPU computation's work split; the inner block of
// each level is in conv_1d_direct_<level>.cpp, the plain-loop one here.
#include "ggml-ext/conv_1d_direct.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/conv_1d_direct_kernel.h"
#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

using detail::DirectConvBlock;
using detail::DirectConvForm;
using detail::kDirectConvLanes;
using detail::param_word;

enum class Kind : int32_t { forward = 0, transposed = 1, transposed_stream = 2 };

enum ParamWord {
    kKind = 0,
    kOutChannels = 1,
    kTaps = 2,
    kStride = 3,
    kPadding = 4,
    kDilation = 5,
    kLevel = 6,
    kSources = 7,  // kHasExtra | kHasBias
    kParamCount = 8,
};
// Which optional sources follow input and kernel, in this order.
constexpr int32_t kHasExtra = 1;  // history (forward) or carry (stream)
constexpr int32_t kHasBias = 2;
static_assert(kParamCount <= detail::kMaxParamWords);
static_assert(kDirectConvGroupLanes == kDirectConvLanes);

// The plain-loop block: the vector forms' order of sums, each multiply and add rounded on its own.
template <typename Weight>
void scalar_block(const DirectConvBlock& b) {
    const auto* weights = static_cast<const Weight*>(b.weights);
    const float* input = b.input;
    float partial[detail::kMaxBlockColumns * kDirectConvLanes];
    for (int64_t first = 0; first < b.channels; first += detail::kPartialChannels) {
        std::fill_n(partial, b.columns * kDirectConvLanes, 0.0f);
        for (int64_t channel = first; channel < std::min(b.channels, first + detail::kPartialChannels); ++channel) {
            const Weight* w = weights;
            const float* x = input;
            for (int64_t tap = 0; tap < b.taps; ++tap) {
                float lanes[kDirectConvLanes];
                for (int lane = 0; lane < kDirectConvLanes; ++lane) {
                    if constexpr (std::is_same_v<Weight, float>) {
                        lanes[lane] = w[lane];
                    } else {
                        lanes[lane] = ggml_fp16_to_fp32(w[lane]);
                    }
                }
                for (int64_t c = 0; c < b.columns; ++c) {
                    const float value = x[c * b.input_column_step];
                    float* sums = partial + c * kDirectConvLanes;
                    for (int lane = 0; lane < kDirectConvLanes; ++lane) {
                        sums[lane] += lanes[lane] * value;
                    }
                }
                w += b.weight_tap_step;
                x += b.input_tap_step;
            }
            weights += b.weight_channel_step;
            input += b.input_channel_step;
        }
        for (int64_t c = 0; c < b.columns; ++c) {
            float* sums = b.sums + c * b.sums_column_step;
            for (int lane = 0; lane < kDirectConvLanes; ++lane) {
                const float value = partial[c * kDirectConvLanes + lane];
                sums[lane] = first > 0 ? sums[lane] + value : value;
            }
        }
    }
}

const float* row_of(const ggml_tensor* t, int64_t row) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + row * t->nb[1]);
}

// What one node computes, read from its parameters and sources.
struct Problem {
    Kind kind;
    const ggml_tensor* input;   // ne [T, in]
    const ggml_tensor* packed;  // ne [16 in taps, groups]
    const ggml_tensor* extra;   // history (forward) or carry (stream), or null
    const float* bias;          // [out] or null
    int64_t in_channels, out_channels, taps, frames, history;
    int64_t stride, padding, dilation;
    int64_t full_length;  // transposed: (T - 1) s + taps, the length before padding is cut
};

Problem problem_of(const ggml_tensor* dst) {
    Problem p{};
    p.kind = static_cast<Kind>(param_word(dst, kKind));
    p.input = dst->src[0];
    p.packed = dst->src[1];
    int next = 2;
    const int32_t sources = param_word(dst, kSources);
    if ((sources & kHasExtra) != 0) {
        p.extra = dst->src[next++];
    }
    if ((sources & kHasBias) != 0) {
        p.bias = static_cast<const float*>(dst->src[next]->data);
    }
    p.in_channels = p.input->ne[1];
    p.out_channels = param_word(dst, kOutChannels);
    p.taps = param_word(dst, kTaps);
    p.frames = p.input->ne[0];
    p.history = p.kind == Kind::forward && p.extra != nullptr ? p.extra->ne[0] : 0;
    p.stride = param_word(dst, kStride);
    p.padding = param_word(dst, kPadding);
    p.dilation = param_word(dst, kDilation);
    p.full_length = (p.frames - 1) * p.stride + p.taps;
    return p;
}

// Input columns a transposed phase sums: taps p, p + s, ... below the kernel width.
int64_t phase_taps(const Problem& p, int64_t phase) {
    return phase < p.taps ? (p.taps - phase + p.stride - 1) / p.stride : 0;
}

// Output columns of one phase (forward: the output length; transposed: positions n = q s + phase).
int64_t phase_columns(const Problem& p, int64_t phase, int64_t forward_length) {
    if (p.kind == Kind::forward) {
        return forward_length;
    }
    return phase < p.full_length ? (p.full_length - phase + p.stride - 1) / p.stride : 0;
}

// Input positions [lowest, highest] (relative to the first input frame) of every input channel, and the
// floats from one channel's to the next: the input in place when they all lie in it, else a window of it
// copied with zeros (and, for the forward kind, the history) around it.
const float* input_span(const Problem& p, int64_t lowest, int64_t highest, std::vector<float>& window,
                        int64_t& channel_step) {
    if (lowest >= 0 && highest < p.frames) {
        channel_step = static_cast<int64_t>(p.input->nb[1] / sizeof(float));
        return row_of(p.input, 0) + lowest;
    }
    const int64_t span = highest - lowest + 1;
    window.resize(static_cast<size_t>(span * p.in_channels));
    for (int64_t i = 0; i < p.in_channels; ++i) {
        const float* x = row_of(p.input, i);
        const float* h = p.history > 0 ? row_of(p.extra, i) : nullptr;
        float* out = window.data() + i * span;
        for (int64_t u = 0; u < span; ++u) {
            const int64_t position = lowest + u;
            if (position >= 0 && position < p.frames) {
                out[u] = x[position];
            } else if (position < 0 && position >= -p.history) {
                out[u] = h[p.history + position];
            } else {
                out[u] = 0.0f;
            }
        }
    }
    channel_step = span;
    return window.data();
}

// Sums of `columns` output columns starting at `first` for packed group `group` and phase `phase`, into
// `sums`.
void sum_columns(const Problem& p, const DirectConvForm& form, int64_t group, int64_t phase, int64_t first,
                 int64_t columns, float* sums, std::vector<float>& window) {
    const size_t element = ggml_type_size(p.packed->type);
    const char* group_weights = static_cast<const char*>(p.packed->data) + group * p.packed->nb[1];
    DirectConvBlock b{};
    b.channels = p.in_channels;
    b.columns = columns;
    b.sums = sums;
    b.sums_column_step = kDirectConvLanes;
    // Input positions (relative to the first input frame) read by the first column's first tap and by the
    // last column's last tap.
    int64_t lowest = 0;
    int64_t highest = 0;
    if (p.kind == Kind::forward) {
        b.taps = p.taps;
        b.weights = group_weights;
        b.weight_channel_step = p.taps * kDirectConvLanes;
        b.weight_tap_step = kDirectConvLanes;
        b.input_column_step = p.stride;
        b.input_tap_step = p.dilation;
        lowest = first * p.stride - p.padding - p.history;
        highest = lowest + (columns - 1) * p.stride + (p.taps - 1) * p.dilation;
    } else {
        // Column q of the phase sums taps phase + j s over input frames q - j: read as taps of rising input
        // position q - (J - 1) + m, weights phase + (J - 1 - m) s.
        const int64_t taps = phase_taps(p, phase);
        const int64_t tap_size = p.in_channels * kDirectConvLanes;
        b.taps = taps;
        b.weights = group_weights + static_cast<size_t>((phase + (taps - 1) * p.stride) * tap_size) * element;
        b.weight_channel_step = kDirectConvLanes;
        b.weight_tap_step = -p.stride * tap_size;
        b.input_column_step = 1;
        b.input_tap_step = 1;
        lowest = first - (taps - 1);
        highest = first + columns - 1;
    }
    if (b.taps < 1) {
        std::fill_n(sums, columns * kDirectConvLanes, 0.0f);
        return;
    }
    b.input = input_span(p, lowest, highest, window, b.input_channel_step);
    form.block(b);
}

// Writes one block's sums: bias added, and for the transposed kinds the positions of the phase placed
// (the padding cut, or the stream's head and tail).
void store_columns(const Problem& p, ggml_tensor* dst, int64_t group, int64_t phase, int64_t first, int64_t columns,
                   const float* sums) {
    const int64_t lanes = std::min<int64_t>(kDirectConvLanes, p.out_channels - group * kDirectConvLanes);
    auto* out = static_cast<float*>(dst->data);
    for (int64_t lane = 0; lane < lanes; ++lane) {
        const int64_t o = group * kDirectConvLanes + lane;
        const float bias = p.bias != nullptr ? p.bias[o] : 0.0f;
        if (p.kind == Kind::forward) {
            float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(dst->data) + o * dst->nb[1]);
            for (int64_t c = 0; c < columns; ++c) {
                row[first + c] = sums[c * kDirectConvLanes + lane] + bias;
            }
            continue;
        }
        if (p.kind == Kind::transposed) {
            float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(dst->data) + o * dst->nb[1]);
            const int64_t length = dst->ne[0];
            for (int64_t c = 0; c < columns; ++c) {
                const int64_t n = (first + c) * p.stride + phase - p.padding;
                if (n >= 0 && n < length) {
                    row[n] = sums[c * kDirectConvLanes + lane] + bias;
                }
            }
            continue;
        }
        const int64_t kept = p.frames * p.stride;
        const int64_t carried = p.taps - p.stride;
        float* head = out + o * kept;
        float* tail = out + p.out_channels * kept + o * carried;
        const float* carry = row_of(p.extra, o);
        for (int64_t c = 0; c < columns; ++c) {
            const int64_t n = (first + c) * p.stride + phase;
            const float sum = sums[c * kDirectConvLanes + lane];
            if (n < carried) {
                head[n] = (sum + bias) + carry[n];
            } else if (n < kept) {
                head[n] = sum + bias;
            } else if (n < kept + carried) {
                tail[n - kept] = sum;
            }
        }
    }
}

// Input channels up to which a 1x1 convolution runs with its frames on the lanes (frames_on_lanes_compute):
// its sums are then as short as their store in the general blocks.
constexpr int64_t kFramesOnLanesChannels = 64;

// Whether a forward convolution at stride 1 runs with its frames on the lanes: one output channel, or a 1x1
// kernel over few input channels. Longer kernels run faster in the general blocks.
bool frames_on_lanes(const Problem& p) {
    return p.kind == Kind::forward && p.stride == 1 &&
           (p.out_channels == 1 || (p.taps == 1 && p.in_channels <= kFramesOnLanesChannels));
}

// 16 consecutive output frames take the block's 16 lanes, and the kernel's values the broadcast side: the
// block's "weights" are the input rows (16 frames from each tap's position) and its columns adjacent output
// channels, read in place from their lanes of the packed group (an F16 kernel widened first). A block's
// sums are then 16 consecutive frames of an output row, stored as they are, where the general blocks' sums
// of 16 channels by a few frames go out one value at a time: for a short kernel that store costs as much
// as the products. One output channel runs so too, where the general split would leave 15 lanes of 16 idle.
// Every sum runs over the same channels and taps in the same order as in the general blocks, so the values
// are the same. Thread ith computes its share of the (16-frame block, group) tasks, block by block, so that
// a block's input rows are gathered once for all groups.
void frames_on_lanes_compute(const Problem& p, ggml_tensor* dst, CpuLevel level, int ith, int nth,
                             std::vector<float>& window) {
    const int64_t groups = direct_conv_groups(p.out_channels);
    const int64_t group_values = kDirectConvLanes * p.in_channels * p.taps;
    const float* kernel = static_cast<const float*>(p.packed->data);
    if (p.packed->type == GGML_TYPE_F16) {
        thread_local std::vector<float> widened;
        widened.resize(static_cast<size_t>(groups * group_values));
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(p.packed->data), widened.data(), groups * group_values);
        kernel = widened.data();
    }
    const DirectConvForm form = detail::direct_conv_form(level, GGML_TYPE_F32);
    const int64_t length = dst->ne[0];
    const int64_t tasks = (length + kDirectConvLanes - 1) / kDirectConvLanes * groups;
    float sums[detail::kMaxBlockColumns * kDirectConvLanes];
    DirectConvBlock b{};
    b.weight_tap_step = p.dilation;
    b.input_channel_step = p.taps * kDirectConvLanes;
    b.input_column_step = 1;
    b.input_tap_step = kDirectConvLanes;
    b.channels = p.in_channels;
    b.taps = p.taps;
    b.sums = sums;
    b.sums_column_step = kDirectConvLanes;
    int64_t gathered = -1;  // the frame block whose input rows b.weights points at
    for (int64_t task = tasks * ith / nth; task < tasks * (ith + 1) / nth; ++task) {
        const int64_t block = task / groups;
        const int64_t group = task % groups;
        const int64_t first = block * kDirectConvLanes;
        if (block != gathered) {
            const int64_t lowest = first - p.padding - p.history;
            const int64_t highest = lowest + kDirectConvLanes - 1 + (p.taps - 1) * p.dilation;
            b.weights = input_span(p, lowest, highest, window, b.weight_channel_step);
            gathered = block;
        }
        const int64_t frames = std::min<int64_t>(kDirectConvLanes, length - first);
        const int64_t lanes = std::min<int64_t>(kDirectConvLanes, p.out_channels - group * kDirectConvLanes);
        for (int64_t lane = 0; lane < lanes; lane += form.columns) {
            b.columns = std::min(form.columns, lanes - lane);
            b.input = kernel + group * group_values + lane;
            form.block(b);
            for (int64_t c = 0; c < b.columns; ++c) {
                const int64_t o = group * kDirectConvLanes + lane + c;
                const float bias = p.bias != nullptr ? p.bias[o] : 0.0f;
                float* row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + o * dst->nb[1]);
                for (int64_t t = 0; t < frames; ++t) {
                    row[first + t] = sums[c * kDirectConvLanes + t] + bias;
                }
            }
        }
    }
}

}  // namespace

namespace detail {

DirectConvForm direct_conv_form(CpuLevel level, ggml_type type) {
    const bool half = type == GGML_TYPE_F16;
    switch (level) {
        case CpuLevel::avx512:
            return {half ? avx512::direct_conv_block_f16 : avx512::direct_conv_block_f32, avx512::kColumns};
        case CpuLevel::avx2:
        case CpuLevel::avx_vnni:
            return {half ? avx2::direct_conv_block_f16 : avx2::direct_conv_block_f32, avx2::kColumns};
        case CpuLevel::scalar:
            break;
    }
    return {half ? scalar_block<ggml_fp16_t> : scalar_block<float>, avx2::kColumns};
}

// Tasks are (group, range of column blocks), enough ranges to give every thread work while each task keeps
// one group's weights hot; a task computes every phase of its columns, so that the interleaved positions of
// a transposed convolution's phases are written by one thread. Thread ith takes tasks ith, ith + nth, ...
void direct_conv_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const Problem p = problem_of(dst);
    const auto level = static_cast<CpuLevel>(param_word(dst, kLevel));
    thread_local std::vector<float> window;
    if (frames_on_lanes(p)) {
        frames_on_lanes_compute(p, dst, level, ith, nth, window);
        return;
    }
    const DirectConvForm form = detail::direct_conv_form(level, p.packed->type);
    const int64_t groups = direct_conv_groups(p.out_channels);
    const int64_t phases = p.kind == Kind::forward ? 1 : p.stride;
    const int64_t forward_length = p.kind == Kind::forward ? dst->ne[0] : 0;
    const int64_t most_columns = phase_columns(p, 0, forward_length);
    const int64_t most_blocks = (most_columns + form.columns - 1) / form.columns;
    const int64_t ranges = std::clamp<int64_t>((2 * nth + groups - 1) / groups, 1, std::max<int64_t>(1, most_blocks));
    float sums[detail::kMaxBlockColumns * kDirectConvLanes];
    for (int64_t task = ith; task < groups * ranges; task += nth) {
        const int64_t group = task / ranges;
        const int64_t range = task % ranges;
        for (int64_t block = most_blocks * range / ranges; block < most_blocks * (range + 1) / ranges; ++block) {
            for (int64_t phase = 0; phase < phases; ++phase) {
                const int64_t first = block * form.columns;
                const int64_t count = std::min(form.columns, phase_columns(p, phase, forward_length) - first);
                if (count < 1) {
                    continue;
                }
                sum_columns(p, form, group, phase, first, count, sums, window);
                store_columns(p, dst, group, phase, first, count, sums);
            }
        }
    }
}

}  // namespace detail

namespace {

void set_params(ggml_tensor* node, Kind kind, int64_t out_channels, int64_t taps, int s0, int p0, int d0, bool extra,
                bool bias) {
    const int32_t words[kParamCount] = {static_cast<int32_t>(kind),
                                        static_cast<int32_t>(out_channels),
                                        static_cast<int32_t>(taps),
                                        s0,
                                        p0,
                                        d0,
                                        static_cast<int32_t>(direct_conv_level()),
                                        (extra ? kHasExtra : 0) | (bias ? kHasBias : 0)};
    detail::set_param_words(node, words, kParamCount);
}

void assert_common(const ggml_tensor* packed, int64_t out_channels, int64_t taps, const ggml_tensor* input,
                   const ggml_tensor* bias) {
    GGML_ASSERT(packed->type == GGML_TYPE_F32 || packed->type == GGML_TYPE_F16);
    GGML_ASSERT(out_channels > 0 && out_channels <= INT32_MAX && taps > 0 && taps <= INT32_MAX);
    GGML_ASSERT(input->type == GGML_TYPE_F32 && input->nb[0] == sizeof(float) && input->ne[2] == 1 &&
                input->ne[3] == 1);
    GGML_ASSERT(ggml_is_contiguous(packed) && packed->ne[0] == kDirectConvLanes * input->ne[1] * taps &&
                packed->ne[1] == direct_conv_groups(out_channels));
    GGML_ASSERT(bias == nullptr ||
                (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == out_channels));
}

ggml_tensor* make_node(ggml_context* ctx, int64_t ne0, int64_t ne1, ggml_tensor* input, ggml_tensor* packed,
                       ggml_tensor* extra, ggml_tensor* bias) {
    ggml_tensor* sources[4] = {input, packed, nullptr, nullptr};
    int count = 2;
    if (extra != nullptr) {
        sources[count++] = extra;
    }
    if (bias != nullptr) {
        sources[count++] = bias;
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, ne0, ne1, 1, 1, sources, count, detail::direct_conv_compute,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace

int64_t direct_conv_groups(int64_t out_channels) {
    return (out_channels + kDirectConvLanes - 1) / kDirectConvLanes;
}

size_t direct_conv_packed_bytes(ggml_type type, int64_t out_channels, int64_t in_channels, int64_t taps) {
    return ggml_type_size(type) *
           static_cast<size_t>(direct_conv_groups(out_channels) * kDirectConvLanes * in_channels * taps);
}

void pack_direct_conv_kernel(const void* kernel, ggml_type type, ConvKernelOrder order, int64_t out_channels,
                             int64_t in_channels, int64_t taps, void* packed) {
    const size_t element = ggml_type_size(type);
    std::memset(packed, 0, direct_conv_packed_bytes(type, out_channels, in_channels, taps));
    const auto* source = static_cast<const char*>(kernel);
    auto* target = static_cast<char*>(packed);
    for (int64_t o = 0; o < out_channels; ++o) {
        const int64_t group = o / kDirectConvLanes;
        const int64_t lane = o % kDirectConvLanes;
        for (int64_t i = 0; i < in_channels; ++i) {
            for (int64_t k = 0; k < taps; ++k) {
                const bool forward = order == ConvKernelOrder::out_in_taps;
                const int64_t from = forward ? (o * in_channels + i) * taps + k : (i * out_channels + o) * taps + k;
                const int64_t within = forward ? i * taps + k : k * in_channels + i;
                const int64_t to = (group * in_channels * taps + within) * kDirectConvLanes + lane;
                std::memcpy(target + static_cast<size_t>(to) * element, source + static_cast<size_t>(from) * element,
                            element);
            }
        }
    }
}

CpuLevel direct_conv_level() {
    return added_op_level(AddedOp::direct_conv_1d);
}

bool direct_conv_supported() {
    return direct_conv_level() != CpuLevel::scalar;
}

ggml_tensor* ggml_conv_1d_direct(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels, int64_t taps,
                                 ggml_tensor* input, ggml_tensor* history, ggml_tensor* bias, int s0, int p0, int d0) {
    assert_common(packed, out_channels, taps, input, bias);
    GGML_ASSERT(s0 > 0 && d0 > 0 && p0 >= 0);
    GGML_ASSERT(history == nullptr || (history->type == GGML_TYPE_F32 && history->nb[0] == sizeof(float) &&
                                       history->ne[1] == input->ne[1] && history->ne[2] == 1 && history->ne[3] == 1));
    const int64_t frames = input->ne[0] + (history != nullptr ? history->ne[0] : 0);
    const int64_t length = (frames + 2 * int64_t{p0} - int64_t{d0} * (taps - 1) - 1) / s0 + 1;
    GGML_ASSERT(length > 0);
    ggml_tensor* result = make_node(ctx, length, out_channels, input, packed, history, bias);
    set_params(result, Kind::forward, out_channels, taps, s0, p0, d0, history != nullptr, bias != nullptr);
    return result;
}

ggml_tensor* ggml_conv_transpose_1d_direct(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels, int64_t taps,
                                           ggml_tensor* input, ggml_tensor* bias, int s0, int p0) {
    assert_common(packed, out_channels, taps, input, bias);
    GGML_ASSERT(s0 > 0 && p0 >= 0);
    const int64_t length = (input->ne[0] - 1) * s0 + taps - 2 * int64_t{p0};
    GGML_ASSERT(length > 0);
    ggml_tensor* result = make_node(ctx, length, out_channels, input, packed, nullptr, bias);
    set_params(result, Kind::transposed, out_channels, taps, s0, p0, 1, false, bias != nullptr);
    return result;
}

ggml_tensor* ggml_conv_transpose_1d_direct_stream(ggml_context* ctx, ggml_tensor* packed, int64_t out_channels,
                                                  int64_t taps, ggml_tensor* input, ggml_tensor* carry,
                                                  ggml_tensor* bias, int s0) {
    assert_common(packed, out_channels, taps, input, bias);
    GGML_ASSERT(s0 > 0);
    const int64_t kept = input->ne[0] * s0;
    const int64_t carried = taps - s0;
    GGML_ASSERT(carried > 0 && carried <= kept);
    GGML_ASSERT(carry->type == GGML_TYPE_F32 && carry->nb[0] == sizeof(float) && carry->ne[0] == carried &&
                carry->ne[1] == out_channels && carry->ne[2] == 1 && carry->ne[3] == 1);
    ggml_tensor* result = make_node(ctx, out_channels * (kept + carried), 1, input, packed, carry, bias);
    set_params(result, Kind::transposed_stream, out_channels, taps, s0, 0, 1, true, bias != nullptr);
    return result;
}

bool is_conv_1d_direct_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == detail::direct_conv_compute;
}

double conv_1d_direct_flops(const ggml_tensor* node) {
    if (!is_conv_1d_direct_node(node)) {
        return 0.0;
    }
    const ggml_tensor* input = node->src[0];
    const auto kind = static_cast<Kind>(param_word(node, kKind));
    const double products = static_cast<double>(param_word(node, kOutChannels)) * static_cast<double>(input->ne[1]) *
                            static_cast<double>(param_word(node, kTaps));
    // Forward: every output column sums all taps of every input channel; transposed: every input frame
    // spreads all of them.
    const double columns = kind == Kind::forward ? static_cast<double>(node->ne[0]) : static_cast<double>(input->ne[0]);
    return 2.0 * products * columns;
}

}  // namespace engine::ggml_ext
