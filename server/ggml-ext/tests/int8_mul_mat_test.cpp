#include "ggml-ext/int8_mul_mat.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml-ext/tests/op_test_support.h"
#ifdef MELLORIN_X86_KERNELS
#include "ggml-ext/tests/int8_mul_mat_256_evex.h"
#endif

namespace engine::ggml_ext {
namespace {

// Which signs the input columns have: the AVX2 form multiplies columns without a negative value (as
// after a ReLU) another way, chosen per step of columns.
enum class InputSigns { mixed, non_negative, every_other_column_non_negative };

struct ProductCase {
    std::string label;
    int64_t rows;
    int64_t cols;
    int64_t n;
    int threads;
    bool bias = false;
    bool relu = false;
    InputSigns signs = InputSigns::mixed;
};

std::vector<float> inputs_for(const ProductCase& c) {
    std::vector<float> x = test::random_values(static_cast<size_t>(c.cols * c.n), 11);
    for (int64_t j = 0; j < c.n; ++j) {
        if (c.signs == InputSigns::non_negative ||
            (c.signs == InputSigns::every_other_column_non_negative && j % 2 == 1)) {
            for (int64_t k = 0; k < c.cols; ++k) {
                float& value = x[static_cast<size_t>(j * c.cols + k)];
                value = std::max(value, 0.0f);
            }
        }
    }
    return x;
}

// q8_0 rows packed for the level products are built at now.
std::vector<uint8_t> packed_for_level(const std::vector<uint8_t>& q8, int64_t rows, int64_t cols) {
    std::vector<uint8_t> packed(int8_packed_tile_bytes(cols) * static_cast<size_t>(int8_packed_tiles(rows)));
    pack_q8_0_rows(q8.data(), rows, cols, int8_packed_tile_bytes(cols), packed.data());
    return packed;
}

// relu?(W x + b?) through ggml's own q8_0 product and ops, and through the int8 product over the same
// weights packed.
struct Products {
    std::vector<float> ggml;
    std::vector<float> int8;
};

Products compute_both(const ProductCase& c, const std::vector<float>& x_values) {
    const std::vector<float> w_values = test::random_values(static_cast<size_t>(c.rows * c.cols), 7);
    std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, c.cols) * static_cast<size_t>(c.rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w_values.data(), q8.data(), 0, c.rows, c.cols, nullptr);
    const std::vector<uint8_t> packed = packed_for_level(q8, c.rows, c.cols);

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

// The int8 product alone, in a graph of its own over packed weights made by the caller.
class LoneProduct {
public:
    LoneProduct(const std::vector<uint8_t>& packed, int64_t rows, const std::vector<float>& x, int64_t n)
        : ctx_(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})) {
        const int64_t cols = static_cast<int64_t>(x.size()) / n;
        ggml_tensor* p = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_I8,
                                            static_cast<int64_t>(int8_packed_tile_bytes(cols)), int8_packed_tiles(rows));
        ggml_tensor* input = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, cols, n);
        product_ = ggml_int8_mul_mat(ctx_.get(), p, rows, input);
        graph_ = ggml_new_graph(ctx_.get());
        ggml_build_forward_expand(graph_, product_);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
        ggml_backend_tensor_set(p, packed.data(), 0, packed.size());
        ggml_backend_tensor_set(input, x.data(), 0, x.size() * sizeof(float));
    }

    ggml_tensor* product() { return product_; }

    // The product computed on `threads` threads (into the same output each time).
    std::vector<float> compute(int threads) {
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        EXPECT_EQ(ggml_backend_graph_compute(backend_.get(), graph_), GGML_STATUS_SUCCESS);
        return test::OpGraph::read(product_);
    }

private:
    ggml_context_ptr ctx_;
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
    ggml_backend_buffer_ptr buffer_;
    ggml_tensor* product_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

// The int8 product alone over packed weights made by the caller, on two threads.
std::vector<float> int8_product(const std::vector<uint8_t>& packed, int64_t rows, const std::vector<float>& x,
                                int64_t n) {
    return LoneProduct(packed, rows, x, n).compute(2);
}

constexpr std::initializer_list<CpuLevel> kLevels = {CpuLevel::avx512, CpuLevel::avx_vnni, CpuLevel::avx2};

double largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double largest = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(double(a[i]) - b[i]));
    }
    return largest;
}

// Rows that fill no whole tile, column counts off the kernels' column steps and blocks, several threads, the bias
// and ReLU the product applies as it stores, and inputs without negative values in all or some columns,
// at every level, over weights packed for it.
TEST(Int8MulMat, matches_ggmls_q8_0_product_to_float_rounding) {
    const std::vector<ProductCase> cases = {
        {"one tile, one column", 16, 32, 1, 1},
        {"partial last tile", 40, 96, 7, 1},
        {"a matrix times a vector over many tiles, partial last", 200, 640, 1, 2, true, true},
        {"columns past a step of 8", 48, 64, 17, 3},
        {"fewer tiles than threads", 5, 128, 9, 4},
        {"encoder-sized", 1536, 512, 24, 2},
        {"bias added", 40, 64, 9, 2, true, false},
        {"bias and ReLU, partial tile", 20, 96, 11, 3, true, true},
        {"non-negative inputs", 40, 96, 13, 2, false, false, InputSigns::non_negative},
        {"non-negative inputs, encoder-sized", 2048, 512, 9, 2, true, false, InputSigns::non_negative},
        {"signs differing between columns", 24, 64, 10, 1, false, false, InputSigns::every_other_column_non_negative},
        {"columns over several blocks, partial tile", 40, 64, 75, 3, true, true,
         InputSigns::every_other_column_non_negative},
    };
    test::for_each_level(kLevels, int8_mul_mat_level, [&](CpuLevel) {
        for (const ProductCase& c : cases) {
            const Products products = compute_both(c, inputs_for(c));
            ASSERT_EQ(products.int8.size(), products.ggml.size()) << c.label;
            // Sums of up to 512 products of magnitude below 1: only the order of float additions differs.
            EXPECT_LT(largest_difference(products.int8, products.ggml), 1e-4) << c.label;
        }
    });
}

// A column of zeros has a zero scale: its products are zero, never NaN.
TEST(Int8MulMat, a_column_of_zeros_gives_zeros) {
    test::for_each_level(kLevels, int8_mul_mat_level, [&](CpuLevel) {
        const ProductCase c{"zeros", 20, 64, 3, 2};
        std::vector<float> x = test::random_values(static_cast<size_t>(c.cols * c.n), 5);
        std::fill(x.begin() + c.cols, x.begin() + 2 * c.cols, 0.0f);
        const Products products = compute_both(c, x);
        for (int64_t row = 0; row < c.rows; ++row) {
            EXPECT_EQ(products.int8[static_cast<size_t>(c.rows + row)], 0.0f) << "row " << row;
            EXPECT_NEAR(products.int8[static_cast<size_t>(row)], products.ggml[static_cast<size_t>(row)], 1e-4);
        }
    });
}

// A product limited to its first columns gives their values with the same bits and zeros past them, where
// its output held every column's values from the computation before, in a partial last tile, at every
// level; lifting the limit gives every column again.
TEST(Int8MulMat, a_product_limited_to_its_first_columns_keeps_their_bits_and_zeroes_the_rest) {
    constexpr int64_t rows = 40;
    constexpr int64_t cols = 64;
    constexpr int64_t n = 37;
    test::for_each_level(kLevels, int8_mul_mat_level, [&](CpuLevel) {
        const std::vector<float> w = test::random_values(static_cast<size_t>(rows * cols), 3);
        std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, cols) * static_cast<size_t>(rows));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q8.data(), 0, rows, cols, nullptr);
        const std::vector<uint8_t> packed = packed_for_level(q8, rows, cols);
        const std::vector<float> x = test::random_values(static_cast<size_t>(cols * n), 4);
        LoneProduct lone(packed, rows, x, n);
        const std::vector<float> whole = lone.compute(3);
        // Each limit follows a computation of every column; the last one lifts the limit.
        for (const int64_t columns : {int64_t{9}, int64_t{0}, n}) {
            set_int8_mul_mat_columns(lone.product(), columns);
            std::vector<float> expected = whole;
            std::fill(expected.begin() + columns * rows, expected.end(), 0.0f);
            EXPECT_EQ(lone.compute(3), expected) << columns << " columns";
            set_int8_mul_mat_columns(lone.product(), n);
            lone.compute(3);
        }
    });
}

// Weight bytes at both ends of int8 (-128 included, which a file may hold though ggml never writes it) times
// full-scale inputs, of both signs and of one sign (the AVX2 form's two ways): every 16-bit pair sum of the
// AVX2 form is at its largest, and none may saturate. The reference is the exact integer dot product of
// each block times its two scales.
TEST(Int8MulMat, extreme_weights_and_full_scale_inputs_do_not_saturate) {
    constexpr int64_t rows = 24;
    constexpr int64_t cols = 64;
    constexpr int64_t n = 5;
    constexpr int64_t blocks = cols / 32;
    const ggml_fp16_t weight_scale = ggml_fp32_to_fp16(0.5f);
    // Row r's byte k: -128 or 127 by a pattern that differs between rows, so that the pair sums of both
    // signs reach their largest magnitudes.
    const auto weight = [](int64_t r, int64_t k) { return ((r + k / 2) % 3 == 0) ? int8_t{127} : int8_t{-128}; };
    std::vector<uint8_t> q8(static_cast<size_t>(rows * blocks) * 34);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t b = 0; b < blocks; ++b) {
            uint8_t* block = q8.data() + static_cast<size_t>(r * blocks + b) * 34;
            std::memcpy(block, &weight_scale, sizeof(weight_scale));
            for (int64_t k = 0; k < 32; ++k) {
                block[2 + k] = static_cast<uint8_t>(weight(r, b * 32 + k));
            }
        }
    }
    // Inputs of magnitude 1 quantize to exactly +-127 with the scale 1 / 127.
    struct Inputs {
        std::string label;
        float (*value)(size_t i);
    };
    const std::vector<Inputs> input_cases = {
        {"both signs", [](size_t i) { return (i % 5 < 2) ? -1.0f : 1.0f; }},
        {"all positive", [](size_t) { return 1.0f; }},
    };
    const double input_scale = ggml_fp16_to_fp32(ggml_fp32_to_fp16(1.0f / 127.0f));
    for (const Inputs& inputs : input_cases) {
        std::vector<float> x(static_cast<size_t>(cols * n));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = inputs.value(i);
        }
        std::vector<float> expected(static_cast<size_t>(rows * n));
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t r = 0; r < rows; ++r) {
                double sum = 0.0;
                for (int64_t b = 0; b < blocks; ++b) {
                    int64_t dot = 0;
                    for (int64_t k = b * 32; k < b * 32 + 32; ++k) {
                        dot += int64_t{weight(r, k)} * (x[static_cast<size_t>(j * cols + k)] < 0 ? -127 : 127);
                    }
                    sum += static_cast<double>(dot) * 0.5 * input_scale;
                }
                expected[static_cast<size_t>(j * rows + r)] = static_cast<float>(sum);
            }
        }
        test::for_each_level(kLevels, int8_mul_mat_level, [&](CpuLevel) {
            // A saturated pair sum would be off by thousands; float rounding of sums near 4096 stays far
            // below 1e-2.
            test::expect_all_near(int8_product(packed_for_level(q8, rows, cols), rows, x, n), expected, 1e-2,
                                  inputs.label);
        });
    }
}

#ifdef MELLORIN_X86_KERNELS
// The AVX-VNNI level runs on no CPU of ours: its kernels, with the AVX-512 encoding of the same multiply-add,
// against the exact integer dot products of ggml's own q8_0 blocks, over weights packed in the shifted form
// (bytes at both ends of int8 included) and columns of both signs, partial tiles and steps of columns.
TEST(Int8MulMat, the_avx_vnni_form_gives_the_exact_q8_0_dot_products) {
    if (!cpu_runs_level(CpuLevel::avx512)) {
        GTEST_SKIP() << "the AVX-512 encoding of the multiply-add does not run on this CPU";
    }
    struct Case {
        std::string label;
        int64_t rows;
        int64_t cols;
        int64_t n;
        bool extreme_weights;
    };
    const std::vector<Case> cases = {
        {"one tile, one column", 16, 32, 1, false},
        {"partial tile, a step and a part", 40, 96, 7, false},
        {"weights -128 and 127, several tiles", 48, 64, 5, true},
    };
    for (const Case& c : cases) {
        const int64_t blocks = c.cols / 32;
        std::vector<float> w = test::random_values(static_cast<size_t>(c.rows * c.cols), 3);
        std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, c.cols) * static_cast<size_t>(c.rows));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q8.data(), 0, c.rows, c.cols, nullptr);
        if (c.extreme_weights) {
            for (size_t i = 0; i < q8.size(); i += 34) {
                for (size_t k = 0; k < 32; ++k) {
                    q8[i + 2 + k] = static_cast<uint8_t>((i / 34 + k) % 3 == 0 ? 127 : -128);
                }
            }
        }
        const std::vector<float> x = test::random_values(static_cast<size_t>(c.cols * c.n), 9);
        std::vector<uint8_t> xq8(ggml_row_size(GGML_TYPE_Q8_0, c.cols) * static_cast<size_t>(c.n));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, x.data(), xq8.data(), 0, c.n, c.cols, nullptr);
        std::vector<float> expected(static_cast<size_t>(c.rows * c.n));
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t r = 0; r < c.rows; ++r) {
                double sum = 0.0;
                for (int64_t b = 0; b < blocks; ++b) {
                    const uint8_t* wb = q8.data() + static_cast<size_t>(r * blocks + b) * 34;
                    const uint8_t* xb = xq8.data() + static_cast<size_t>(j * blocks + b) * 34;
                    ggml_fp16_t w_scale;
                    ggml_fp16_t x_scale;
                    std::memcpy(&w_scale, wb, sizeof(w_scale));
                    std::memcpy(&x_scale, xb, sizeof(x_scale));
                    int64_t dot = 0;
                    for (int k = 0; k < 32; ++k) {
                        dot += int64_t{static_cast<int8_t>(wb[2 + k])} * static_cast<int8_t>(xb[2 + k]);
                    }
                    sum += static_cast<double>(dot) * ggml_fp16_to_fp32(w_scale) * ggml_fp16_to_fp32(x_scale);
                }
                expected[static_cast<size_t>(j * c.rows + r)] = static_cast<float>(sum);
            }
        }
        // Both VNNI levels pack the same shifted form.
        const size_t tile_bytes = [&] {
            const test::ScopedLevelCap cap(CpuLevel::avx512);
            return int8_packed_tile_bytes(c.cols);
        }();
        std::vector<uint8_t> packed(tile_bytes * static_cast<size_t>(int8_packed_tiles(c.rows)));
        pack_q8_0_rows(q8.data(), c.rows, c.cols, tile_bytes, packed.data());
        std::vector<uint8_t> xq(test::evex_vnni_quantized_column_bytes(c.cols) * static_cast<size_t>(c.n));
        test::evex_vnni_quantize_columns(reinterpret_cast<const char*>(x.data()), c.cols * sizeof(float), c.cols, 0,
                                         c.n, xq.data());
        std::vector<float> y(static_cast<size_t>(c.rows * c.n));
        test::evex_vnni_tile_products(packed.data(), tile_bytes, int8_packed_tiles(c.rows), c.rows, xq.data(), c.cols,
                                      c.n, y.data());
        // Float sums of up to 3 blocks: far below 1e-3 from the exact ones, where a lost shift is off by whole units.
        test::expect_all_near(y, expected, 1e-3, c.label);
    }
}
#endif

}  // namespace
}  // namespace engine::ggml_ext
