// MUL_MAT_F32_TILED: constructor, the 4 x 3 AVX2 tile kernel with its portable twin, and the block loop.
#include "ggml-ext/mul_mat_f32_tiled.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ggml-ext/custom_op_params.h"

namespace engine::ggml_ext {
namespace {

// Multiplies two float matrices by cutting the result into blocks, which threads share out by
// number, and filling each block with 4 x 3 tiles of dot products. Edges that do not fill a tile
// fall back to single dot products, and a CPU without AVX2 and FMA uses a plain scalar loop
// throughout. The computation is reached either through a newly built custom node or by rewriting
// existing MUL_MAT nodes of a graph in place. Every result element is written by exactly one
// thread, so the threads need no locking.
constexpr int64_t kTileRows = 4;    // rows of a per tile
constexpr int64_t kTileCols = 3;    // rows of b per tile
// A multiple of kTileRows, and it stays one when halved down to 4, so only the last block of rows
// can have rows left over from the tiles.
constexpr int64_t kBlockRows = 64;  // rows of a kept in cache while a block of b passes
// A multiple of kTileCols: a full block is 16 tiles wide, and only the last one can leave one or
// two rows of b over.
constexpr int64_t kBlockCols = 48;  // rows of b per block

// The operands step by byte strides and may have gaps between rows, while the result is addressed
// as one dense array of floats.
struct Operands {
    const char* a;
    size_t a_stride;  // bytes between rows of a
    const char* b;
    size_t b_stride;
    float* out;  // result row n at out + n M
    int64_t k;
    int64_t m;
};

inline const float* row(const char* base, size_t stride, int64_t index) {
    return reinterpret_cast<const float*>(base + static_cast<size_t>(index) * stride);
}

float dot_portable(const float* x, const float* y, int64_t k) {
    float sum = 0.0f;
    for (int64_t i = 0; i < k; ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

// The target attribute lets this function use AVX2 whatever the file's build flags, so it and its
// callers may run only after the CPU check in mul_mat_f32_tiled_compute.
__attribute__((target("avx2,fma"))) inline float horizontal_sum(__m256 v) {
    // Folds 8 lanes to 4, then 2, then 1: pair holds v0+v4, v1+v5, v2+v6, v3+v7; the low two lanes
    // of twin hold the even and the odd sums, which the last step adds.
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 twin = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(twin, _mm_shuffle_ps(twin, twin, 1)));
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* x, const float* y, int64_t k) {
    __m256 acc = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= k; i += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), acc);
    }
    float sum = horizontal_sum(acc);
    // For k = 19 the vectors cover 0 to 15 and this loop adds 16 to 18.
    for (; i < k; ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

// out[n M + m] for the 4 rows of a from m0 and the 3 rows of b from n0.
__attribute__((target("avx2,fma"))) void tile_avx2(const Operands& op, int64_t m0, int64_t n0) {
    const float* a0 = row(op.a, op.a_stride, m0);
    const float* a1 = row(op.a, op.a_stride, m0 + 1);
    const float* a2 = row(op.a, op.a_stride, m0 + 2);
    const float* a3 = row(op.a, op.a_stride, m0 + 3);
    const float* b0 = row(op.b, op.b_stride, n0);
    const float* b1 = row(op.b, op.b_stride, n0 + 1);
    const float* b2 = row(op.b, op.b_stride, n0 + 2);
    // Twelve sums, three vectors of b and one of a make 16, exactly the number of AVX2 vector
    // registers; a larger tile would spill sums to memory.
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c02 = c00, c10 = c00, c11 = c00, c12 = c00;
    __m256 c20 = c00, c21 = c00, c22 = c00, c30 = c00, c31 = c00, c32 = c00;
    int64_t i = 0;
    for (; i + 8 <= op.k; i += 8) {
        // The three b vectors are loaded once and reused by all four rows of a, which saves most
        // of the loads.
        const __m256 y0 = _mm256_loadu_ps(b0 + i);
        const __m256 y1 = _mm256_loadu_ps(b1 + i);
        const __m256 y2 = _mm256_loadu_ps(b2 + i);
        __m256 x = _mm256_loadu_ps(a0 + i);
        c00 = _mm256_fmadd_ps(x, y0, c00);
        c01 = _mm256_fmadd_ps(x, y1, c01);
        c02 = _mm256_fmadd_ps(x, y2, c02);
        x = _mm256_loadu_ps(a1 + i);
        c10 = _mm256_fmadd_ps(x, y0, c10);
        c11 = _mm256_fmadd_ps(x, y1, c11);
        c12 = _mm256_fmadd_ps(x, y2, c12);
        x = _mm256_loadu_ps(a2 + i);
        c20 = _mm256_fmadd_ps(x, y0, c20);
        c21 = _mm256_fmadd_ps(x, y1, c21);
        c22 = _mm256_fmadd_ps(x, y2, c22);
        x = _mm256_loadu_ps(a3 + i);
        c30 = _mm256_fmadd_ps(x, y0, c30);
        c31 = _mm256_fmadd_ps(x, y1, c31);
        c32 = _mm256_fmadd_ps(x, y2, c32);
    }
    const __m256 sums[4][3] = {{c00, c01, c02}, {c10, c11, c12}, {c20, c21, c22}, {c30, c31, c32}};
    const float* as[4] = {a0, a1, a2, a3};
    const float* bs[3] = {b0, b1, b2};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            float sum = horizontal_sum(sums[r][c]);
            // Starts where the vector loop stopped, so each of the 12 sums gets the same last k %
            // 8 products that the vectors could not take.
            for (int64_t j = i; j < op.k; ++j) {
                sum += as[r][j] * bs[c][j];
            }
            op.out[(n0 + c) * op.m + m0 + r] = sum;
        }
    }
}

// Rows [m_begin, m_end) of a against rows [n_begin, n_end) of b.
template <bool kAvx2>
void block(const Operands& op, int64_t m_begin, int64_t m_end, int64_t n_begin, int64_t n_end) {
    int64_t n = n_begin;
    // With kAvx2 false this loop never runs, and the last loop of the function handles the whole
    // block.
    for (; kAvx2 && n + kTileCols <= n_end; n += kTileCols) {
        int64_t m = m_begin;
        for (; m + kTileRows <= m_end; m += kTileRows) {
            tile_avx2(op, m, n);
        }
        // Rows of a that do not fill a tile: with 10 rows, tiles take 0 to 7 and this loop takes 8
        // and 9, still against all three rows of b.
        for (; m < m_end; ++m) {
            for (int64_t c = 0; c < kTileCols; ++c) {
                op.out[(n + c) * op.m + m] = dot_avx2(row(op.a, op.a_stride, m), row(op.b, op.b_stride, n + c), op.k);
            }
        }
    }
    for (; n < n_end; ++n) {
        for (int64_t m = m_begin; m < m_end; ++m) {
            const float* x = row(op.a, op.a_stride, m);
            const float* y = row(op.b, op.b_stride, n);
            op.out[n * op.m + m] = kAvx2 ? dot_avx2(x, y, op.k) : dot_portable(x, y, op.k);
        }
    }
}

// Blocks are numbered row-block-major; thread ith takes blocks ith, ith + nth, ...
void mul_mat_f32_tiled_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const Operands op{static_cast<const char*>(a->data),
                      a->nb[1],
                      static_cast<const char*>(b->data),
                      b->nb[1],
                      static_cast<float*>(dst->data),
                      a->ne[0],
                      a->ne[1]};
    const int64_t n_count = b->ne[1];
    // Smaller blocks when the product is small, so that every thread has work.
    int64_t rows_per_block = kBlockRows;
    // Halves the block height until there are at least nth blocks or it reaches 4. With M = 128, N
    // = 48 and 8 threads, heights 64, 32 and 16 give 2, 4 and 8 blocks, so it stops at 16. The
    // outcome depends only on the shapes and nth, so all threads arrive at the same grid without
    // communicating.
    while (rows_per_block > kTileRows &&
           ((op.m + rows_per_block - 1) / rows_per_block) * ((n_count + kBlockCols - 1) / kBlockCols) < nth) {
        rows_per_block /= 2;
    }
    const int64_t row_blocks = (op.m + rows_per_block - 1) / rows_per_block;
    const int64_t col_blocks = (n_count + kBlockCols - 1) / kBlockCols;
    // Queried once per process and kept, since the answer cannot change while it runs.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // A thread whose index is not below the number of blocks does nothing. With 2 column blocks,
    // index 5 is row block 2, column block 1.
    for (int64_t index = ith; index < row_blocks * col_blocks; index += nth) {
        const int64_t mb = index / col_blocks;
        const int64_t nb = index % col_blocks;
        const int64_t m_begin = mb * rows_per_block;
        const int64_t m_end = std::min(op.m, m_begin + rows_per_block);
        const int64_t n_begin = nb * kBlockCols;
        const int64_t n_end = std::min(n_count, n_begin + kBlockCols);
        if (avx2) {
            block<true>(op, m_begin, m_end, n_begin, n_end);
        } else {
            block<false>(op, m_begin, m_end, n_begin, n_end);
        }
    }
}

}  // namespace

ggml_tensor* ggml_mul_mat_f32_tiled(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_matrix(b));
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32);
    GGML_ASSERT(a->ne[0] == b->ne[0]);
    // Rules out transposed views, whose neighbouring row elements are not adjacent in memory; the
    // kernels load 8 consecutive floats.
    GGML_ASSERT(a->nb[0] == sizeof(float) && b->nb[0] == sizeof(float));
    ggml_tensor* args[2] = {a, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], 1, 1, args, 2, mul_mat_f32_tiled_compute,
                          GGML_N_TASKS_MAX, nullptr);
}

int use_tiled_f32_products(ggml_cgraph* graph) {
    int changed = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        const ggml_tensor* a = node->src[0];
        const ggml_tensor* b = node->src[1];
        const auto plain_matrix = [](const ggml_tensor* t) {
            return t->type == GGML_TYPE_F32 && t->ne[2] == 1 && t->ne[3] == 1 && t->nb[0] == sizeof(float);
        };
        // The operation is tested first because plain_matrix dereferences both sources, which
        // other kinds of node may lack. Matching K needs no test, as ggml_mul_mat has already
        // required it.
        if (node->op != GGML_OP_MUL_MAT || node->type != GGML_TYPE_F32 || !plain_matrix(a) || !plain_matrix(b)) {
            continue;
        }
        // The record ggml_custom_4d writes at the start of op_params: function, task count, user data.
        std::memset(node->op_params, 0, sizeof(node->op_params));
        const ggml_custom_op_t function = mul_mat_f32_tiled_compute;
        // Lets ggml run the node on all the backend's threads. The user data stays null from the
        // clearing above, and the computation ignores it.
        const int tasks = GGML_N_TASKS_MAX;
        std::memcpy(node->op_params, &function, sizeof(function));
        std::memcpy(reinterpret_cast<char*>(node->op_params) + sizeof(function), &tasks, sizeof(tasks));
        // Sources, shape and strides stay as they were, so nodes that read this result need no
        // change.
        node->op = GGML_OP_CUSTOM;
        ++changed;
    }
    return changed;
}

// Nodes converted by use_tiled_f32_products also match, since they carry the same function.
bool is_mul_mat_f32_tiled_node(const ggml_tensor* node) {
    return detail::custom_function_of(node) == mul_mat_f32_tiled_compute;
}

}  // namespace engine::ggml_ext
