// IM2COL_FAST_1D: constructor and multi-threaded CPU computation, and the convolution built on it.
#include "ggml-ext/conv_1d_fast.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

// Parameter words as on ggml's 1-D IM2COL node: s0, s1, p0, p1, d0, d1, is_2D.
enum ParamWord { kStride = 0, kPadding = 2, kDilation = 4, kParamCount = 7 };
static_assert(kParamCount <= detail::kMaxParamWords);

int64_t conv_output_length(int64_t il, int64_t k, int s0, int p0, int d0) {
    return (il + 2 * int64_t{p0} - int64_t{d0} * (k - 1) - 1) / s0 + 1;
}

// Runs are short (one channel's taps), so plain loops beat library calls here.
template <typename Out>
void fill_zero(Out* out, int64_t count) {
    for (int64_t k = 0; k < count; ++k) {
        out[k] = Out{};
    }
}

// Taps [kb, ke) of one channel: input frames start + k d0.
void copy_taps(float* out, const float* in, int64_t start, int64_t kb, int64_t ke, int d0) {
    if (d0 == 1) {
        const float* run = in + start;
        for (int64_t k = kb; k < ke; ++k) {
            out[k] = run[k];
        }
        return;
    }
    for (int64_t k = kb; k < ke; ++k) {
        out[k] = in[start + k * d0];
    }
}

void copy_taps(ggml_fp16_t* out, const float* in, int64_t start, int64_t kb, int64_t ke, int d0) {
    if (d0 == 1) {
        ggml_cpu_fp32_to_fp16(in + start + kb, out + kb, ke - kb);
        return;
    }
    for (int64_t k = kb; k < ke; ++k) {
        out[k] = ggml_fp32_to_fp16(in[start + k * d0]);
    }
}

void copy_taps(ggml_fp16_t* out, const ggml_fp16_t* in, int64_t start, int64_t kb, int64_t ke, int d0) {
    if (d0 == 1) {
        const ggml_fp16_t* run = in + start;
        for (int64_t k = kb; k < ke; ++k) {
            out[k] = run[k];
        }
        return;
    }
    for (int64_t k = kb; k < ke; ++k) {
        out[k] = in[start + k * d0];
    }
}

// One row's taps for channels [ic_begin, ic_end) when every tap lies inside the input and d0 is 1, with
// the kernel width known: the copy of K values per channel unrolls instead of paying a loop and two
// zero-fill checks per channel. This is the decoder's every row but the first and last few.
template <int64_t K>
void copy_interior_taps(float* row, const char* input, size_t row_bytes, int64_t start, int64_t ic_begin,
                        int64_t ic_end) {
    for (int64_t ic = ic_begin; ic < ic_end; ++ic) {
        const float* in = reinterpret_cast<const float*>(input + static_cast<size_t>(ic) * row_bytes) + start;
        float* out = row + ic * K;
        for (int64_t k = 0; k < K; ++k) {
            out[k] = in[k];
        }
    }
}

using InteriorCopy = void (*)(float*, const char*, size_t, int64_t, int64_t, int64_t);

// The unrolled copy for the kernel widths the models use, none for the others.
InteriorCopy interior_copy_for(int64_t k_taps) {
    switch (k_taps) {
        case 1:
            return copy_interior_taps<1>;
        case 3:
            return copy_interior_taps<3>;
        case 5:
            return copy_interior_taps<5>;
        case 7:
            return copy_interior_taps<7>;
        default:
            return nullptr;
    }
}

// Each thread owns one contiguous block of channels in every row, so threads write disjoint parts
// of each row, and a thread walks its own channels' input rows front to back.
template <typename Out, typename In>
void im2col_rows(ggml_tensor* dst, int ith, int nth) {
    const ggml_tensor* kernel = dst->src[0];
    const ggml_tensor* input = dst->src[1];
    const ggml_tensor* history = dst->src[2];  // with one, p0 counts its frames
    const int s0 = param_word(dst, kStride);
    const int p0 = param_word(dst, kPadding);
    const int d0 = param_word(dst, kDilation);
    const int64_t k_taps = kernel->ne[0];
    const int64_t il = input->ne[0];
    const int64_t ic_count = input->ne[1];
    const int64_t n_count = input->ne[2];
    const int64_t ol_count = dst->ne[1];
    if (n_count < 1 || ol_count < 1) {
        return;
    }
    const int64_t per_thread = (ic_count + nth - 1) / nth;
    const int64_t ic_begin = std::min<int64_t>(ic_count, per_thread * ith);
    const int64_t ic_end = std::min<int64_t>(ic_count, ic_begin + per_thread);
    if (ic_begin >= ic_end) {
        return;
    }
    constexpr bool kFromF32 = std::is_same_v<In, float>;
    InteriorCopy interior = nullptr;
    if constexpr (kFromF32) {
        interior = d0 == 1 ? interior_copy_for(k_taps) : nullptr;
    }
    // Half-precision columns: an interior row's taps are gathered in F32 here and converted in one run,
    // instead of one conversion call per channel.
    std::vector<float> gathered;
    if constexpr (kFromF32 && std::is_same_v<Out, ggml_fp16_t>) {
        if (interior != nullptr) {
            gathered.resize(static_cast<size_t>(ic_count * k_taps));
        }
    }
    for (int64_t n = 0; n < n_count; ++n) {
        for (int64_t ol = 0; ol < ol_count; ++ol) {
            const int64_t start = ol * s0 - p0;
            int64_t kb = 0;
            if (start < 0) {
                kb = std::min<int64_t>(k_taps, (-start + d0 - 1) / d0);
            }
            int64_t ke = 0;
            if (il > 0 && start < il) {
                ke = std::min<int64_t>(k_taps, (il - start - 1) / d0 + 1);
            }
            ke = std::max(ke, kb);
            auto* row = reinterpret_cast<Out*>(static_cast<char*>(dst->data) + n * dst->nb[2] + ol * dst->nb[1]);
            if constexpr (kFromF32) {
                if (interior != nullptr && kb == 0 && ke == k_taps) {
                    const char* rows = static_cast<const char*>(input->data) + n * input->nb[2];
                    if constexpr (std::is_same_v<Out, float>) {
                        interior(row, rows, input->nb[1], start, ic_begin, ic_end);
                    } else {
                        interior(gathered.data(), rows, input->nb[1], start, ic_begin, ic_end);
                        ggml_cpu_fp32_to_fp16(gathered.data() + ic_begin * k_taps, row + ic_begin * k_taps,
                                              (ic_end - ic_begin) * k_taps);
                    }
                    continue;
                }
            }
            for (int64_t ic = ic_begin; ic < ic_end; ++ic) {
                Out* out = row + ic * k_taps;
                const auto* in = reinterpret_cast<const In*>(static_cast<const char*>(input->data) + n * input->nb[2] +
                                                             ic * input->nb[1]);
                if (history != nullptr && kb > 0) {
                    // The left padding's taps come from the history's last p0 frames.
                    const auto* past =
                        reinterpret_cast<const float*>(static_cast<const char*>(history->data) + ic * history->nb[1]);
                    copy_taps(out, past, start + p0, 0, kb, d0);
                } else {
                    fill_zero(out, kb);
                }
                if (ke > kb) {
                    copy_taps(out, in, start, kb, ke, d0);
                }
                fill_zero(out + ke, k_taps - ke);
            }
        }
    }
}

}  // namespace

namespace detail {

void im2col_fast_1d_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* kernel = dst->src[0];
    const ggml_tensor* input = dst->src[1];
    // Named as in ggml's own IM2COL kernel, so the assertion texts read the same.
    const auto src0 = kernel;
    const auto src1 = input;
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    GGML_ASSERT(param_word(dst, kDilation) > 0 && "den > 0");
    if (dst->type == GGML_TYPE_F16) {
        GGML_ASSERT(src0->type == GGML_TYPE_F16);
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        GGML_ASSERT(src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);
        GGML_ASSERT(nb10 == ggml_type_size(src1->type));
        if (src1->type == GGML_TYPE_F32) {
            im2col_rows<ggml_fp16_t, float>(dst, ith, nth);
        } else {
            im2col_rows<ggml_fp16_t, ggml_fp16_t>(dst, ith, nth);
        }
    } else if (dst->type == GGML_TYPE_F32) {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
        GGML_ASSERT(nb10 == sizeof(float));
        im2col_rows<float, float>(dst, ith, nth);
    } else {
        GGML_ABORT("fatal error");
    }
}

}  // namespace detail

ggml_tensor* ggml_im2col_fast_1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int p0, int d0) {
    // The checks of ggml_im2col for a 1-D expansion, then the types this kernel computes.
    GGML_ASSERT(input->ne[1] == kernel->ne[1]);
    GGML_ASSERT(input->ne[3] == 1);
    GGML_ASSERT(s0 > 0 && d0 > 0);
    const int64_t ol = conv_output_length(input->ne[0], kernel->ne[0], s0, p0, d0);
    GGML_ASSERT((ol > 0) && "b->ne[0] too small compared to a->ne[0]");
    GGML_ASSERT(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16);
    GGML_ASSERT(input->type == GGML_TYPE_F32 || (kernel->type == GGML_TYPE_F16 && input->type == GGML_TYPE_F16));

    ggml_tensor* args[2] = {kernel, input};
    ggml_tensor* columns = ggml_custom_4d(ctx, kernel->type, kernel->ne[0] * input->ne[1], ol, input->ne[2], 1, args, 2,
                                          detail::im2col_fast_1d_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {s0, 0, p0, 0, d0, 0, 0};
    detail::set_param_words(columns, words, kParamCount);
    return columns;
}

ggml_tensor* ggml_im2col_fast_1d_history(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* history,
                                         ggml_tensor* input, int d0) {
    GGML_ASSERT(history->type == GGML_TYPE_F32 && input->type == GGML_TYPE_F32);
    GGML_ASSERT(history->nb[0] == sizeof(float) && input->nb[0] == sizeof(float));
    GGML_ASSERT(input->ne[1] == kernel->ne[1] && history->ne[1] == input->ne[1]);
    GGML_ASSERT(input->ne[2] == 1 && input->ne[3] == 1 && history->ne[2] == 1 && history->ne[3] == 1);
    GGML_ASSERT(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16);
    GGML_ASSERT(d0 > 0 && history->ne[0] > 0 && history->ne[0] <= INT32_MAX);
    const int64_t ol = history->ne[0] + input->ne[0] - int64_t{d0} * (kernel->ne[0] - 1);
    GGML_ASSERT((ol > 0) && "b->ne[0] too small compared to a->ne[0]");
    ggml_tensor* args[3] = {kernel, input, history};
    ggml_tensor* columns = ggml_custom_4d(ctx, kernel->type, kernel->ne[0] * input->ne[1], ol, 1, 1, args, 3,
                                          detail::im2col_fast_1d_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {1, 0, static_cast<int32_t>(history->ne[0]), 0, d0, 0, 0};
    detail::set_param_words(columns, words, kParamCount);
    return columns;
}

ggml_tensor* ggml_conv_1d_fast(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_contiguous(kernel));
    ggml_tensor* columns = ggml_im2col_fast_1d(ctx, kernel, input, s0, p0, d0);  // [IC K, OL, N]
    const int64_t ick = columns->ne[0];
    const int64_t ol = columns->ne[1];
    const int64_t n = columns->ne[2];
    const int64_t oc = kernel->ne[2];
    // [IC K, OL N] x [IC K, OC] -> [OL N, OC]: every output channel's row holds all items' frames.
    ggml_tensor* product =
        ggml_mul_mat(ctx, ggml_reshape_2d(ctx, columns, ick, ol * n), ggml_reshape_2d(ctx, kernel, ick, oc));
    if (n == 1) {
        return ggml_reshape_3d(ctx, product, ol, oc, 1);
    }
    // [OL, N, OC] -> [OL, OC, N], so each batch item's block is its own OC rows of OL frames.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, product, ol, n, oc), 0, 2, 1, 3));
}

bool is_im2col_fast_1d_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == detail::im2col_fast_1d_compute;
}

}  // namespace engine::ggml_ext
