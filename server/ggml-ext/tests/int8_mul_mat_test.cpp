#include "ggml-ext/int8_mul_mat.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

struct ProductCase {
    std::string label;
    int64_t rows;
    int64_t cols;
    int64_t n;
    int threads;
    bool bias = false;
    bool relu = false;
};

// relu?(W x + b?) through ggml's own q8_0 product and ops, and through the int8 product over the same
// packed weights.
struct Products {
    std::vector<float> ggml;
    std::vector<float> int8;
};

Products compute_both(const ProductCase& c, const std::vector<float>& x_values) {
    const std::vector<float> w_values = test::random_values(static_cast<size_t>(c.rows * c.cols), 7);
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, c.cols) * static_cast<size_t>(c.rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w_values.data(), q8.data(), 0, c.rows, c.cols, nullptr);
    std::vector<uint8_t> packed(int8_packed_tile_bytes(c.cols) * static_cast<size_t>(int8_packed_tiles(c.rows)));
    pack_q8_0_rows(q8.data(), c.rows, c.cols, packed.data());

    ggml_context_ptr ctx(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, c.cols, c.rows);
    ggml_tensor* p = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, static_cast<int64_t>(int8_packed_tile_bytes(c.cols)),
                                        int8_packed_tiles(c.rows));
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.cols, c.n);
    ggml_tensor* b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.rows);
    ggml_tensor* reference = ggml_mul_mat(ctx.get(), w, x);
    reference = c.bias ? ggml_add(ctx.get(), reference, b) : reference;
    reference = c.relu ? ggml_relu(ctx.get(), reference) : reference;
    ggml_tensor* product = ggml_int8_mul_mat(ctx.get(), p, c.rows, x, c.bias ? b : nullptr, c.relu);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, reference);
    ggml_build_forward_expand(graph, product);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ggml_backend_tensor_set(w, q8.data(), 0, q8.size());
    ggml_backend_tensor_set(p, packed.data(), 0, packed.size());
    ggml_backend_tensor_set(x, x_values.data(), 0, x_values.size() * sizeof(float));
    const std::vector<float> b_values = test::random_values(static_cast<size_t>(c.rows), 13);
    ggml_backend_tensor_set(b, b_values.data(), 0, b_values.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(backend.get(), c.threads);
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    return {test::OpGraph::read(reference), test::OpGraph::read(product)};
}

// Rows that fill no whole tile, column counts off the kernel's step of 8, several threads, and the
// bias and ReLU the product applies as it stores.
TEST(Int8MulMat, matches_ggmls_q8_0_product_to_float_rounding) {
    if (!int8_mul_mat_supported()) {
        GTEST_SKIP() << "this CPU lacks AVX-512 VNNI";
    }
    const std::vector<ProductCase> cases = {
        {"one tile, one column", 16, 32, 1, 1},
        {"partial last tile", 40, 96, 7, 1},
        {"columns past a step of 8", 48, 64, 17, 3},
        {"fewer tiles than threads", 5, 128, 9, 4},
        {"encoder-sized", 1536, 512, 24, 2},
        {"bias added", 40, 64, 9, 2, true, false},
        {"bias and ReLU, partial tile", 20, 96, 11, 3, true, true},
    };
    for (const ProductCase& c : cases) {
        const Products products =
            compute_both(c, test::random_values(static_cast<size_t>(c.cols * c.n), 11));
        ASSERT_EQ(products.int8.size(), products.ggml.size()) << c.label;
        double largest_error = 0.0;
        for (size_t i = 0; i < products.ggml.size(); ++i) {
            largest_error = std::max(largest_error, std::abs(double(products.int8[i]) - products.ggml[i]));
        }
        // Sums of up to 512 products of magnitude below 1: only the order of float additions differs.
        EXPECT_LT(largest_error, 1e-4) << c.label;
    }
}

// A column of zeros has a zero scale: its products are zero, never NaN.
TEST(Int8MulMat, a_column_of_zeros_gives_zeros) {
    if (!int8_mul_mat_supported()) {
        GTEST_SKIP() << "this CPU lacks AVX-512 VNNI";
    }
    const ProductCase c{"zeros", 20, 64, 3, 2};
    std::vector<float> x = test::random_values(static_cast<size_t>(c.cols * c.n), 5);
    std::fill(x.begin() + c.cols, x.begin() + 2 * c.cols, 0.0f);
    const Products products = compute_both(c, x);
    for (int64_t row = 0; row < c.rows; ++row) {
        EXPECT_EQ(products.int8[static_cast<size_t>(c.rows + row)], 0.0f) << "row " << row;
        EXPECT_NEAR(products.int8[static_cast<size_t>(row)], products.ggml[static_cast<size_t>(row)], 1e-4);
    }
}

}  // namespace
}  // namespace engine::ggml_ext
