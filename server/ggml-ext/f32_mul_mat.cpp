// F32_MUL_MAT: packing, the constructor and the CPU computation's work split over the direct
// convolution's blocks.
#include "ggml-ext/f32_mul_mat.h"

#include <algorithm>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/conv_1d_direct_kernel.h"
#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

enum ParamWord {
    kOutFeatures = 0,
    kLevel = 1,
    kHasBias = 2,
    kParamCount = 3,
};
static_assert(kParamCount <= detail::kMaxParamWords);
static_assert(kF32PanelRows == detail::kDirectConvLanes);

// Columns per AVX-512 block. Its full twelve columns broadcast from twelve activation rows at once, one
// inner length apart, and rows of 512 or 2048 floats then probably share cache sets: on Zen 4 the products
// of the Mimi transformer reached 60-80% of the FMA bound with twelve columns and about 90% with four
// (mimi_layers_bench), as the AVX2 block does with its six.
constexpr int64_t kAvx512BlockColumns = 4;
static_assert(kAvx512BlockColumns <= detail::avx512::kColumns);

// Sums of `columns` output columns from `first` for `panel` into result rows; a panel past `out` writes
// its valid rows only, through `spill`.
void panel_columns(const ggml_tensor* dst, const detail::DirectConvForm& form, int64_t panel, int64_t first,
                   int64_t columns, const float* bias, float* spill) {
    const ggml_tensor* packed = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t out = dst->ne[0];
    const int64_t rows = std::min<int64_t>(kF32PanelRows, out - panel * kF32PanelRows);
    const int64_t dst_column_step = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    float* target =
        reinterpret_cast<float*>(static_cast<char*>(dst->data) + first * dst->nb[1]) + panel * kF32PanelRows;
    detail::DirectConvBlock b{};
    b.weights = static_cast<const char*>(packed->data) + panel * packed->nb[1];
    b.weight_channel_step = kF32PanelRows;
    b.input = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + first * x->nb[1]);
    b.input_channel_step = 1;
    b.input_column_step = static_cast<int64_t>(x->nb[1] / sizeof(float));
    b.channels = x->ne[0];
    b.taps = 1;
    b.columns = columns;
    const bool whole = rows == kF32PanelRows;
    b.sums = whole ? target : spill;
    b.sums_column_step = whole ? dst_column_step : kF32PanelRows;
    form.block(b);
    if (whole && bias == nullptr) {
        return;
    }
    for (int64_t c = 0; c < columns; ++c) {
        float* column = target + c * dst_column_step;
        const float* sums = b.sums + c * b.sums_column_step;
        for (int64_t r = 0; r < rows; ++r) {
            column[r] = sums[r] + (bias != nullptr ? bias[panel * kF32PanelRows + r] : 0.0f);
        }
    }
}

}  // namespace

namespace detail {

// Tasks are (panel, range of column blocks), enough ranges to give every thread work while each task keeps
// one panel hot. Thread ith takes tasks ith, ith + nth, ...
void f32_mul_mat_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* packed = dst->src[0];
    const float* bias = param_word(dst, kHasBias) != 0 ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto level = static_cast<CpuLevel>(param_word(dst, kLevel));
    DirectConvForm form = direct_conv_form(level, packed->type);
    if (level == CpuLevel::avx512) {
        form.columns = kAvx512BlockColumns;
    }
    const int64_t panels = f32_packed_panels(dst->ne[0]);
    const int64_t columns = dst->ne[1];
    const int64_t blocks = (columns + form.columns - 1) / form.columns;
    const int64_t ranges = std::clamp<int64_t>((2 * nth + panels - 1) / panels, 1, blocks);
    float spill[kMaxBlockColumns * kDirectConvLanes];
    for (int64_t task = ith; task < panels * ranges; task += nth) {
        const int64_t panel = task / ranges;
        const int64_t range = task % ranges;
        for (int64_t block = blocks * range / ranges; block < blocks * (range + 1) / ranges; ++block) {
            const int64_t first = block * form.columns;
            panel_columns(dst, form, panel, first, std::min(form.columns, columns - first), bias, spill);
        }
    }
}

}  // namespace detail

int64_t f32_packed_panels(int64_t out_features) {
    return direct_conv_groups(out_features);
}

size_t f32_packed_matrix_bytes(int64_t out_features, int64_t in_features) {
    return direct_conv_packed_bytes(GGML_TYPE_F32, out_features, in_features, 1);
}

void pack_f32_matrix(const float* matrix, int64_t out_features, int64_t in_features, float* packed) {
    // A [out, in] matrix is a 1x1 convolution's kernel, packed as one.
    pack_direct_conv_kernel(matrix, GGML_TYPE_F32, ConvKernelOrder::out_in_taps, out_features, in_features, 1, packed);
}

CpuLevel f32_mul_mat_level() {
    return added_op_level(AddedOp::f32_mul_mat);
}

ggml_tensor* ggml_f32_mul_mat(ggml_context* ctx, ggml_tensor* packed, int64_t out_features, ggml_tensor* x,
                              ggml_tensor* bias) {
    GGML_ASSERT(out_features > 0 && out_features <= INT32_MAX);
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[2] == 1 && x->ne[3] == 1);
    GGML_ASSERT(packed->type == GGML_TYPE_F32 && ggml_is_contiguous(packed) &&
                packed->ne[0] == kF32PanelRows * x->ne[0] && packed->ne[1] == f32_packed_panels(out_features));
    GGML_ASSERT(bias == nullptr ||
                (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == out_features));
    ggml_tensor* sources[3] = {packed, x, bias};
    ggml_tensor* result =
        ggml_custom_4d(ctx, GGML_TYPE_F32, out_features, x->ne[1], 1, 1, sources, bias != nullptr ? 3 : 2,
                       detail::f32_mul_mat_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t words[kParamCount] = {static_cast<int32_t>(out_features), static_cast<int32_t>(f32_mul_mat_level()),
                                        bias != nullptr ? 1 : 0};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

double f32_mul_mat_flops(const ggml_tensor* node) {
    if (detail::custom_function_of(node) != detail::f32_mul_mat_compute) {
        return 0.0;
    }
    return 2.0 * static_cast<double>(node->src[1]->ne[0]) * static_cast<double>(ggml_nelements(node));
}

}  // namespace engine::ggml_ext
