// INT8_MUL_MAT: packing, constructors and the CPU computations' work split.
#include "ggml-ext/int8_mul_mat.h"

#include <algorithm>
#include <cstring>

#include "ggml-ext/added_ops.h"
#include "ggml-ext/cpu_kernels.h"
#include "ggml-ext/custom_op_params.h"
#include "ggml-ext/int8_mul_mat_kernels.h"

namespace engine::ggml_ext {
namespace {

using detail::param_word;

using detail::kInt8BlockBytes;
using detail::kInt8ScalesOffset;
using detail::kInt8ShiftedTilePadding;

constexpr int64_t kBlock = detail::kInt8Block;
constexpr size_t kQ8BlockBytes = sizeof(ggml_fp16_t) + kBlock;  // ggml's block_q8_0: half scale, 32 values
static_assert(kInt8TileRows == 16, "the kernels hold a tile's rows in one vector of 16 lanes or two of 8");

// Both nodes carry the level they were built at: the quantized activations' form belongs to it.
enum ParamWord { kLevel = 0, kRows = 1, kCols = 2, kRelu = 3, kColumns = 4, kParamCount = 5 };
static_assert(kParamCount <= detail::kMaxParamWords);

// Columns per block of the product's sweep: a multiple of every level's columns per step (4 or 8).
constexpr int64_t kColumnBlock = 32;

CpuLevel level_of(const ggml_tensor* node) {
    return static_cast<CpuLevel>(param_word(node, kLevel));
}

// One level's kernels (int8_mul_mat_kernels.h).
struct LevelKernels {
    bool shifted_weights;
    size_t (*quantized_column_bytes)(int64_t cols);
    void (*quantize_columns)(const char* x, size_t x_stride, int64_t cols, int64_t first, int64_t end, uint8_t* out);
    void (*tile_products)(const uint8_t* packed, size_t tile_bytes, int64_t tile_first, int64_t tile_end, int64_t rows,
                          const uint8_t* xq, int64_t cols, int64_t n, const float* bias, bool relu, char* y,
                          size_t y_stride);
};

const LevelKernels& kernels_of(CpuLevel level) {
    static constexpr LevelKernels avx512{detail::avx512::kShiftedWeights, detail::avx512::quantized_column_bytes,
                                         detail::avx512::quantize_columns, detail::avx512::tile_products};
    static constexpr LevelKernels avx_vnni{detail::avx_vnni::kShiftedWeights, detail::avx_vnni::quantized_column_bytes,
                                           detail::avx_vnni::quantize_columns, detail::avx_vnni::tile_products};
    static constexpr LevelKernels avx2{detail::avx2::kShiftedWeights, detail::avx2::quantized_column_bytes,
                                       detail::avx2::quantize_columns, detail::avx2::tile_products};
    return level == CpuLevel::avx512 ? avx512 : level == CpuLevel::avx_vnni ? avx_vnni : avx2;
}

}  // namespace

namespace detail {

// Thread ith of nth quantizes an equal share of the columns.
void int8_quantize_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    const int64_t n = x->ne[1];
    kernels_of(level_of(dst))
        .quantize_columns(static_cast<const char*>(x->data), x->nb[1], x->ne[0], n * ith / nth, n * (ith + 1) / nth,
                          static_cast<uint8_t*>(dst->data));
}

// Thread ith of nth computes an equal share of the row tiles for every column, a block of columns at a
// time. A tile's result is one cache line in each column's output row: with the columns in blocks,
// consecutive tiles write neighbouring lines of a few rows, where a sweep over every column would touch
// one line in each of hundreds of rows (whose stride maps them onto a few cache sets) for every tile,
// and the block's quantized inputs stay in the first cache levels while the tiles go by.
// Columns past the node's computed ones get zeros in the thread's rows.
void int8_mul_mat_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* packed = dst->src[0];
    const ggml_tensor* xq = dst->src[1];
    const ggml_tensor* bias = dst->src[2];
    const int64_t tiles = packed->ne[1];
    const int64_t rows = param_word(dst, kRows);
    const int64_t n = param_word(dst, kColumns);
    const int64_t tile_first = tiles * ith / nth;
    const int64_t tile_end = tiles * (ith + 1) / nth;
    const auto products = kernels_of(level_of(dst)).tile_products;
    for (int64_t j0 = 0; j0 < n; j0 += kColumnBlock) {
        products(static_cast<const uint8_t*>(packed->data), packed->nb[1], tile_first, tile_end, rows,
                 static_cast<const uint8_t*>(xq->data) + j0 * xq->nb[1], param_word(dst, kCols),
                 std::min(kColumnBlock, n - j0), bias != nullptr ? static_cast<const float*>(bias->data) : nullptr,
                 param_word(dst, kRelu) != 0, static_cast<char*>(dst->data) + j0 * dst->nb[1], dst->nb[1]);
    }
    const int64_t row_first = std::min(rows, tile_first * kInt8TileRows);
    const int64_t row_end = std::min(rows, tile_end * kInt8TileRows);
    for (int64_t j = n; j < dst->ne[1]; ++j) {
        float* column = reinterpret_cast<float*>(static_cast<char*>(dst->data) + j * dst->nb[1]);
        std::fill(column + row_first, column + row_end, 0.0f);
    }
}

}  // namespace detail

bool int8_mul_mat_supported() {
    return added_op_enabled(AddedOp::int8_mul_mat);
}

CpuLevel int8_mul_mat_level() {
    return added_op_level(AddedOp::int8_mul_mat);
}

size_t int8_packed_tile_bytes(int64_t cols) {
    return static_cast<size_t>(cols / kBlock) * kInt8BlockBytes +
           (kernels_of(int8_mul_mat_level()).shifted_weights ? kInt8ShiftedTilePadding : 0);
}

int64_t int8_packed_tiles(int64_t rows) {
    return (rows + kInt8TileRows - 1) / kInt8TileRows;
}

void pack_q8_0_rows(const void* q8_0, int64_t rows, int64_t cols, size_t tile_bytes, void* packed) {
    const int64_t blocks = cols / kBlock;
    const size_t signed_bytes = static_cast<size_t>(blocks) * kInt8BlockBytes;
    GGML_ASSERT(blocks > 0 && cols % kBlock == 0 &&
                (tile_bytes == signed_bytes || tile_bytes == signed_bytes + kInt8ShiftedTilePadding));
    // The shifted form's weight + 128 is its byte with the top bit flipped.
    const uint8_t flip = tile_bytes == signed_bytes ? 0x00 : 0x80;
    const auto* source = static_cast<const uint8_t*>(q8_0);
    auto* out = static_cast<uint8_t*>(packed);
    std::memset(out, 0, static_cast<size_t>(int8_packed_tiles(rows)) * tile_bytes);
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t lane = row % kInt8TileRows;
        uint8_t* tile = out + static_cast<size_t>(row / kInt8TileRows) * tile_bytes;
        for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t* block = source + (static_cast<size_t>(row * blocks + b)) * kQ8BlockBytes;
            const uint8_t* values = block + sizeof(ggml_fp16_t);
            uint8_t* target = tile + static_cast<size_t>(b) * kInt8BlockBytes;
            for (int64_t k = 0; k < kBlock; ++k) {
                target[(k / 4) * 4 * kInt8TileRows + lane * 4 + k % 4] = values[k] ^ flip;
            }
            std::memcpy(target + kInt8ScalesOffset + lane * sizeof(ggml_fp16_t), block, sizeof(ggml_fp16_t));
        }
    }
}

ggml_tensor* ggml_int8_mul_mat(ggml_context* ctx, ggml_tensor* packed, int64_t rows, ggml_tensor* x, ggml_tensor* bias,
                               bool relu) {
    GGML_ASSERT(packed->type == GGML_TYPE_I8 && ggml_is_matrix(packed) && ggml_is_contiguous(packed));
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_matrix(x) && x->nb[0] == sizeof(float));
    GGML_ASSERT(x->ne[0] % kBlock == 0);
    GGML_ASSERT(static_cast<size_t>(packed->ne[0]) == int8_packed_tile_bytes(x->ne[0]));
    GGML_ASSERT(rows > 0 && packed->ne[1] == int8_packed_tiles(rows));
    GGML_ASSERT(bias == nullptr ||
                (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == rows));
    const CpuLevel level = int8_mul_mat_level();
    GGML_ASSERT(level != CpuLevel::scalar && "int8_mul_mat_supported()");
    ggml_tensor* quantized =
        ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(kernels_of(level).quantized_column_bytes(x->ne[0])),
                       x->ne[1], 1, 1, &x, 1, detail::int8_quantize_compute, GGML_N_TASKS_MAX, nullptr);
    const int32_t level_word = static_cast<int32_t>(level);
    detail::set_param_words(quantized, &level_word, 1);
    ggml_tensor* sources[3] = {packed, quantized, bias};
    ggml_tensor* result = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], 1, 1, sources, bias != nullptr ? 3 : 2,
                                         detail::int8_mul_mat_compute, GGML_N_TASKS_MAX, nullptr);
    GGML_ASSERT(x->ne[1] <= INT32_MAX);
    const int32_t words[kParamCount] = {level_word, static_cast<int32_t>(rows), static_cast<int32_t>(x->ne[0]),
                                        relu ? 1 : 0, static_cast<int32_t>(x->ne[1])};
    detail::set_param_words(result, words, kParamCount);
    return result;
}

bool is_int8_mul_mat_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == detail::int8_mul_mat_compute;
}

void set_int8_mul_mat_columns(ggml_tensor* node, int64_t columns) {
    GGML_ASSERT(is_int8_mul_mat_node(node));
    detail::set_param_word(node, kColumns, static_cast<int32_t>(std::clamp<int64_t>(columns, 0, node->ne[1])));
}

double int8_mul_mat_flops(const ggml_tensor* node) {
    if (!is_int8_mul_mat_node(node)) {
        return 0.0;
    }
    return 2.0 * static_cast<double>(param_word(node, kCols)) * static_cast<double>(param_word(node, kRows)) *
           static_cast<double>(param_word(node, kColumns));
}

}  // namespace engine::ggml_ext
