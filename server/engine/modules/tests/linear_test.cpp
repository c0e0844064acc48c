/*
 * Checks the linear projection, layer norm and ELU builders against plain loops that accumulate in
 * double, over the storage forms of a matrix and the CPU kernel levels. The level-dependent tests
 * first set a level cap, then store the weights, build the graph and compute it while the cap
 * object is alive, because both the packing of a matrix and the operators chosen by the builders
 * depend on the level in force. StoredMatrix supplies weights in a chosen form and ModuleGraph
 * evaluates the graph. Results are mostly judged by relative error, since the kernels add in
 * different orders and some forms round the weights.
 */
#include "engine/modules/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/assets/tests/memory_tensor_source.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/matrix_weights.h"
#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/tests/module_test_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/tests/op_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;
using ggml_ext::CpuLevel;
using test::max_relative_error;
using test::ModuleGraph;
using test::random_values;

// How a matrix is stored: as the loaders declare projection matrices (f32, f16, or q8_0 repacked for the
// int8 product where the CPU has it), or q8_0 declared as a plain weight for ggml's own q8_0 product.
enum class MatrixForm { f32, f16, q8_0_plain, q8_0_matrix };

// Labels the form in failure traces. The switch has no default, so compilers that warn about
// unhandled enumerators will point here when a form is added; the last return covers a value
// outside the enum.
const char* form_name(MatrixForm form) {
    switch (form) {
        case MatrixForm::f32:
            return "f32";
        case MatrixForm::f16:
            return "f16";
        case MatrixForm::q8_0_plain:
            return "q8_0 plain";
        case MatrixForm::q8_0_matrix:
            return "q8_0 matrix";
    }
    return "?";
}

// One matrix [out, in] uploaded into a CPU weight store in the form under test.
class StoredMatrix {
public:
    // Expects out * in values, row by row. row_blocks reaches the store only for q8_0_matrix; the
    // other forms ignore it. The level cap must already be set when this runs, because it decides
    // whether the matrix is packed.
    StoredMatrix(MatrixForm form, int64_t out, int64_t in, const std::vector<float>& values, int64_t row_blocks = 1)
        : store_(backend_.get(), runtime::BackendKind::cpu, "test.weights", 8 * ggml_tensor_overhead()) {
        // The source has to hold "w" before the switch, where the weight is requested from it by
        // that name.
        source_.add_f32("w", {out, in}, values);
        using assets::TensorStorageType;
        switch (form) {
            case MatrixForm::f32:
                weight_ = core::add_matrix_weight(store_, source_, "w", TensorStorageType::f32, {out, in});
                break;
            case MatrixForm::f16:
                weight_ = core::add_matrix_weight(store_, source_, "w", TensorStorageType::f16, {out, in});
                break;
            case MatrixForm::q8_0_plain:
                // Goes to the store directly instead of through add_matrix_weight, so this form is
                // expected to stay unpacked at every level.
                weight_ = store_.add_weight(source_, "w", TensorStorageType::q8_0, {out, in});
                break;
            case MatrixForm::q8_0_matrix:
                weight_ = core::add_matrix_weight(store_, source_, "w", TensorStorageType::q8_0, {out, in}, row_blocks);
                break;
        }
        // Comes after the weight is declared and before any graph reads it.
        store_.upload();
    }
    // The tensor's storage belongs to this object's store, so the StoredMatrix must outlive the
    // compute call. The tests declare it ahead of their ModuleGraph for that reason to hold.
    const LogicalTensor& weight() const { return weight_; }

private:
    // Must stay declared before store_: members are initialised in declaration order, and store_
    // is built from backend_.get(). Destruction runs in reverse, so the store goes before its
    // backend.
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
    assets::testing::MemoryTensorSource source_;
    core::BackendWeightStore store_;
    LogicalTensor weight_;
};

// x W^T + b per row of `in` values, then max(y, 0) when `relu`, in double.
std::vector<float> reference_projection(const std::vector<float>& x, const std::vector<float>& w,
                                        const std::vector<float>& b, int64_t in, bool relu) {
    // The output count comes from the bias, so a caller without one would have to pass zeros. The
    // row count is x.size() / in, which flattens the leading dimensions of the input.
    const int64_t out = static_cast<int64_t>(b.size());
    std::vector<float> y;
    for (size_t row = 0; row < x.size() / static_cast<size_t>(in); ++row) {
        for (int64_t o = 0; o < out; ++o) {
            double sum = b[o];
            for (int64_t i = 0; i < in; ++i) {
                sum += double(x[row * in + i]) * w[o * in + i];
            }
            y.push_back(float(relu ? std::max(sum, 0.0) : sum));
        }
    }
    return y;
}

// The levels the engine runs at, scalar (ggml's own q8_0 product) included; a level this CPU lacks is skipped.
template <typename Check>
void for_each_engine_level(Check check) {
    for (const CpuLevel level : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
        const ggml_ext::test::ScopedLevelCap cap(level);
        // A cap is an upper bound and cannot add instructions the CPU lacks. Under an avx512 cap
        // on a lesser CPU the reported level stays below avx512, and running the check would only
        // repeat a lower level under the wrong label. Scalar needs no CPU feature, so it is exempt
        // from the comparison.
        if (level != CpuLevel::scalar && ggml_ext::int8_mul_mat_level() != level) {
            continue;
        }
        SCOPED_TRACE(std::string("level ") + ggml_ext::cpu_level_name(level));
        check(level);
    }
}

TEST(LinearModule, shapes_and_bias_rules_follow_the_configuration) {
    ModuleGraph g;
    const auto& ctx = g.ctx();
    const LogicalTensor w = g.input({8, 16}, random_values(128, 1));
    // Has the same 128 values as w with the dimensions swapped, so the shape check, not the
    // element count, has to catch it.
    const LogicalTensor wt = g.input({16, 8}, random_values(128, 1));
    const LogicalTensor bias = g.input({8}, random_values(8, 2));
    const LinearModule with_bias({16, 8, true});
    // Weights are stored as [out, in]. The leading dimensions of the input pass through and the
    // last one is replaced, so [2, 5, 16] becomes [2, 5, 8] and, below, a bare [16] becomes [8].
    EXPECT_EQ(with_bias.build(ctx, g.input({2, 5, 16}, random_values(160, 3)), {w, bias}).shape,
              TensorShape({2, 5, 8}));
    EXPECT_EQ(with_bias.build(ctx, g.input({16}, random_values(16, 3)), {w, bias}).shape, TensorShape({8}));
    const LogicalTensor x15 = g.input({2, 5, 15}, random_values(150, 3));
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, x15, {w, bias});
              }),
              "input last dimension mismatch: expected 16, got 15");
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, g.input({16}, random_values(16, 3)), {w, {}});
              }),
              "bias is required when LinearConfig.use_bias is true");
    EXPECT_EQ(thrown_message([&] {
                  with_bias.build(ctx, g.input({16}, random_values(16, 3)), {wt, bias});
              }),
              "weight shape mismatch: expected [8, 16], got [16, 8]");
    // The configuration validates itself on construction, before a module or a graph exists.
    EXPECT_EQ(thrown_message([] { LinearConfig(0, 4); }), "LinearConfig features must be positive");
}

TEST(LinearModule, projects_every_row_and_ignores_a_bias_it_was_not_configured_for) {
    const auto xv = random_values(2 * 3 * 4, 5);
    const auto wv = random_values(3 * 4, 6);
    const std::vector<float> bv = {1, 2, 3};
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 3, 4}, xv);
    const LogicalTensor w = g.input({3, 4}, wv);
    const LogicalTensor b = g.input({3}, bv);
    const LogicalTensor biased = LinearModule({4, 3, true, 10}).build(g.ctx(), x, {w, b});
    // Receives the same bias tensor as the module above, but use_bias is false. Its output must
    // therefore equal the plain product, which a bias of 1, 2, 3 would visibly shift.
    const LogicalTensor unbiased = LinearModule({4, 3, false}).build(g.ctx(), x, {w, b});
    const auto out = g.compute({biased, unbiased});
    std::vector<float> expected_plain, expected_biased;
    // The input's leading dimensions 2 and 3 are walked as 6 consecutive rows of 4 values.
    for (int row = 0; row < 6; ++row) {
        for (int o = 0; o < 3; ++o) {
            double sum = 0;
            for (int i = 0; i < 4; ++i) {
                sum += double(xv[row * 4 + i]) * wv[o * 4 + i];
            }
            expected_plain.push_back(float(sum));
            expected_biased.push_back(float(sum + bv[o]));
        }
    }
    EXPECT_LT(max_relative_error(out[0], expected_biased), 1e-6);
    EXPECT_LT(max_relative_error(out[1], expected_plain), 1e-6);
}

// Rows of 64 inputs into 40 outputs (the last tile of 16 rows half padding) from a rank-3 input, with and
// without the ReLU, for every storage form at every level. The q8_0 forms quantize the activations per
// block of 32 the same way, so the int8 product must match ggml's q8_0 product up to addition order.
TEST(LinearModule, every_matrix_form_projects_like_the_reference_at_every_level) {
    constexpr int64_t in = 64;
    constexpr int64_t out = 40;
    const auto xv = random_values(2 * 3 * in, 11);
    const auto wv = random_values(out * in, 12);
    const auto bv = random_values(out, 13);
    for_each_engine_level([&](CpuLevel level) {
        for (const bool relu : {false, true}) {
            // Carries the result of the q8_0_plain pass to the q8_0_matrix pass, so the plain form
            // must stay ahead of the matrix form in the list below. It starts afresh for each relu
            // setting.
            std::vector<float> plain_q8_0;
            for (const MatrixForm form :
                 {MatrixForm::f32, MatrixForm::f16, MatrixForm::q8_0_plain, MatrixForm::q8_0_matrix}) {
                SCOPED_TRACE(std::string(form_name(form)) + (relu ? ", relu" : ""));
                // Built inside the level loop because the same declaration gives a packed or an
                // unpacked matrix depending on the cap.
                const StoredMatrix matrix(form, out, in, wv);
                // Under the scalar cap no form is packed. Above it q8_0_matrix must be int8-packed
                // and f32 must be f32-packed, while f16 and q8_0_plain must be neither.
                const bool packed = form == MatrixForm::q8_0_matrix && level != CpuLevel::scalar;
                EXPECT_EQ(is_int8_packed_matrix(matrix.weight()), packed);
                EXPECT_EQ(is_f32_packed_matrix(matrix.weight()), form == MatrixForm::f32 && level != CpuLevel::scalar);
                LinearConfig config(in, out);
                config.relu = relu;
                ModuleGraph g;
                const LogicalTensor y =
                    LinearModule(config).build(g.ctx(), g.input({2, 3, in}, xv), {matrix.weight(), g.input({out}, bv)});
                ASSERT_EQ(y.shape, TensorShape({2, 3, out}));
                const std::vector<float> got = g.compute(y);
                // The reference uses the unrounded weights, so the bound has to cover the loss in
                // storage: little for f32, more for half precision, most for q8_0, where the
                // activations are quantized as well.
                const double tolerance = form == MatrixForm::f32 ? 1e-5 : form == MatrixForm::f16 ? 1e-2 : 5e-2;
                EXPECT_LT(max_relative_error(got, reference_projection(xv, wv, bv, in, relu)), tolerance);
                if (form == MatrixForm::q8_0_plain) {
                    plain_q8_0 = got;
                } else if (form == MatrixForm::q8_0_matrix) {
                    // Both q8_0 forms carry the same quantization error, so it cancels between
                    // them and the bound can be 1e-5 where the comparison with the reference needs
                    // 5e-2.
                    EXPECT_LT(max_relative_error(got, plain_q8_0), 1e-5);
                }
            }
        }
    });
}

// A fused projection split into equal row blocks (attention's query, key and value) projects each block
// like the whole matrix does; a packed matrix is cut only at whole tiles or panels.
TEST(LinearModule, row_blocks_of_a_matrix_project_like_its_rows) {
    constexpr int64_t in = 32;
    // Sixteen rows make one whole tile, so the cuts at rows 0, 16 and 32 of the 48-row matrix are
    // allowed for packed storage.
    constexpr int64_t block = 16;
    const auto xv = random_values(3 * in, 21);
    const auto wv = random_values(3 * block * in, 22);
    for_each_engine_level([&](CpuLevel) {
        for (const MatrixForm form : {MatrixForm::f32, MatrixForm::q8_0_matrix}) {
            SCOPED_TRACE(form_name(form));
            // Announces the three row blocks at storage time; of the two forms tested here,
            // q8_0_matrix is the one that passes the number on.
            const StoredMatrix matrix(form, 3 * block, in, wv, 3);
            ModuleGraph g;
            const LogicalTensor x = g.input({3, in}, xv);
            // Entry 0 is the projection by the whole matrix, and the block projections follow, so
            // block part is found at out[1 + part].
            std::vector<LogicalTensor> outputs{
                LinearModule({in, 3 * block, false}).build(g.ctx(), x, {matrix.weight(), {}})};
            for (int64_t part = 0; part < 3; ++part) {
                const LogicalTensor rows = matrix_rows(g.ctx(), matrix.weight(), part * block, block);
                // A cut must keep the packing of its parent. Otherwise LinearModule would treat
                // the block as a differently stored matrix.
                EXPECT_EQ(is_int8_packed_matrix(rows), is_int8_packed_matrix(matrix.weight()));
                EXPECT_EQ(is_f32_packed_matrix(rows), is_f32_packed_matrix(matrix.weight()));
                outputs.push_back(LinearModule({in, block, false}).build(g.ctx(), x, {rows, {}}));
            }
            const auto out = g.compute(outputs);
            for (int64_t r = 0; r < 3; ++r) {
                for (int64_t part = 0; part < 3; ++part) {
                    // A row of the whole result has 48 values. For r = 1 and part = 2 the block
                    // starts at 48 + 32 = 80, while in the block's own result row 1 starts at 16.
                    const auto whole = out[0].begin() + r * 3 * block + part * block;
                    const std::vector<float> expected(whole, whole + block);
                    const std::vector<float> got(out[1 + part].begin() + r * block,
                                                 out[1 + part].begin() + (r + 1) * block);
                    EXPECT_LT(max_relative_error(got, expected), 1e-5) << "row " << r << ", block " << part;
                }
            }
            // Rows 40 to 56 run past the 48 available. Row 40 is not on a tile boundary either,
            // yet the range message is the one expected, so range is checked before alignment.
            EXPECT_EQ(thrown_message([&] { matrix_rows(g.ctx(), matrix.weight(), 40, 16); }),
                      "matrix rows out of range");
            // Rows 8 to 24 lie within the matrix but begin in the middle of a tile. The alignment
            // rule is checked for packed matrices only; under the scalar cap neither of these two
            // branches runs.
            if (is_int8_packed_matrix(matrix.weight())) {
                EXPECT_EQ(thrown_message([&] { matrix_rows(g.ctx(), matrix.weight(), 8, 16); }),
                          "int8-packed matrix rows must start and end at a tile");
            }
            if (is_f32_packed_matrix(matrix.weight())) {
                EXPECT_EQ(thrown_message([&] { matrix_rows(g.ctx(), matrix.weight(), 8, 16); }),
                          "f32-packed matrix rows must start and end at a panel");
            }
        }
    });
}

TEST(NormModule, configuration_and_missing_weights_are_rejected) {
    EXPECT_EQ(thrown_message([] { NormConfig(4, 0.0f); }), "NormConfig.eps must be positive");
    // NaN compares false with everything, so a check written as eps <= 0 would let it through.
    // This case requires a validation that rejects it.
    EXPECT_EQ(thrown_message([] { NormConfig(4, NAN); }), "NormConfig.eps must be positive");
    EXPECT_EQ(thrown_message([] { NormConfig(0, 1e-5f); }), "NormConfig.hidden_size must be positive");
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 4}, random_values(8, 1));
    const LogicalTensor w = g.input({4}, random_values(4, 1));
    EXPECT_EQ(thrown_message([&] {
                  // Weight and bias are both absent here, and the weight is the one reported. The
                  // next case supplies a weight to get as far as the bias check.
                  build_layer_norm(g.ctx(), {4, 1e-5f}, x, {});
              }),
              "weight is required when NormConfig.use_weight is true");
    EXPECT_EQ(thrown_message([&] {
                  build_layer_norm(g.ctx(), {4, 1e-5f}, x, {w, {}});
              }),
              "bias is required when NormConfig.use_bias is true");
    EXPECT_EQ(thrown_message([&] {
                  // The weights have 4 elements and do not fit a hidden size of 3 either, but the
                  // input is checked first and its message is expected.
                  build_layer_norm(g.ctx(), {3, 1e-5f}, x, {w, w});
              }),
              "input last dimension mismatch: expected 3, got 4");
}

TEST(NormModule, layer_norm_with_a_half_precision_weight_normalises_each_row) {
    const std::vector<float> xv = {1, 2, 3, 4, -1, 0, 1, 10};
    const std::vector<float> wv = {1, 0.5f, 2, -1};
    const std::vector<float> bv = {0, 1, 0, 1};
    ModuleGraph g;
    const LogicalTensor x = g.input({2, 4}, xv);
    // The four weight values are exactly representable in half precision, so storing them as f16
    // adds no rounding and the 1e-5 bound can stay.
    const LogicalTensor w = g.input({4}, wv, GGML_TYPE_F16);
    const LogicalTensor b = g.input({4}, bv);
    const auto out = g.compute(build_layer_norm(g.ctx(), {4, 1e-5f}, x, {w, b}));
    std::vector<float> expected;
    for (int r = 0; r < 2; ++r) {
        // The variance divides by the row length, not by one less, and eps goes under the square
        // root. Row 0 has mean 2.5 and variance 1.25, so its first output is (1 - 2.5) /
        // sqrt(1.25001) * 1 + 0, about -1.342.
        double mean = 0, var = 0;
        for (int i = 0; i < 4; ++i) mean += xv[r * 4 + i] / 4.0;
        for (int i = 0; i < 4; ++i) var += std::pow(xv[r * 4 + i] - mean, 2) / 4.0;
        for (int i = 0; i < 4; ++i) {
            expected.push_back(float((xv[r * 4 + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i]));
        }
    }
    EXPECT_LT(max_relative_error(out, expected), 1e-5);
}

// On the CPU the layer norm is one fused node (the vector loops of each level); elsewhere ggml's norm,
// multiply and add. Both normalise every innermost row of any rank and of a strided view.
TEST(NormModule, layer_norm_normalises_every_row_on_either_path_at_every_level) {
    // Forty floats are two and a half vectors of 16, so a loop of that width also has a tail of 8
    // to handle, while vectors of 8 divide the row evenly.
    constexpr int64_t hidden = 40;
    const auto xv = random_values(6 * hidden, 31, 3.0f);
    const auto wv = random_values(hidden, 32);
    const auto bv = random_values(hidden, 33);
    // Rows of `values` read with row stride `hidden`.
    const auto reference = [&](const std::vector<float>& values) {
        std::vector<float> expected;
        for (size_t r = 0; r < values.size() / hidden; ++r) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < hidden; ++i) mean += values[r * hidden + i] / double(hidden);
            for (int64_t i = 0; i < hidden; ++i) var += std::pow(values[r * hidden + i] - mean, 2) / double(hidden);
            for (int64_t i = 0; i < hidden; ++i) {
                expected.push_back(float((values[r * hidden + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i]));
            }
        }
        return expected;
    };
    // The same 6 rows transposed: a [hidden, 6] input viewed as [6, hidden].
    std::vector<float> transposed(xv.size());
    for (int64_t r = 0; r < 6; ++r) {
        // Value i of row r moves to i * 6 + r: for r = 2 and i = 3, transposed[20] receives
        // xv[83].
        for (int64_t i = 0; i < hidden; ++i) transposed[i * 6 + r] = xv[r * hidden + i];
    }
    for (const CpuLevel level : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx512}) {
        const ggml_ext::test::ScopedLevelCap cap(level);
        SCOPED_TRACE(ggml_ext::cpu_level_name(level));
        // The backend kind decides which of the two paths the builder takes, so each level covers
        // the fused node as well as the separate operators.
        for (const runtime::BackendKind kind : {runtime::BackendKind::cpu, runtime::BackendKind::vulkan}) {
            ModuleGraph g(kind);
            const NormWeights weights{g.input({hidden}, wv), g.input({hidden}, bv)};
            const NormConfig config(hidden, 1e-5f);
            const std::vector<float> first_row(xv.begin(), xv.begin() + hidden);
            const LogicalTensor rank1 = build_layer_norm(g.ctx(), config, g.input({hidden}, first_row), weights);
            const LogicalTensor rank3 = build_layer_norm(g.ctx(), config, g.input({2, 3, hidden}, xv), weights);
            // Permuting [hidden, 6] gives rows whose neighbouring elements lie 6 floats apart. The
            // view is passed on without being materialized, so the norm itself has to cope with
            // the stride.
            const LogicalTensor strided = build_layer_norm(
                g.ctx(), config, permute_logical_tensor(g.ctx(), g.input({hidden, 6}, transposed), {1, 0}), weights);
            EXPECT_EQ(rank3.shape, TensorShape({2, 3, hidden}));
            const auto out = g.compute({rank1, rank3, strided});
            EXPECT_LT(max_relative_error(out[0], reference(first_row)), 1e-5);
            EXPECT_LT(max_relative_error(out[1], reference(xv)), 1e-5);
            // The strided input holds the same logical rows as the rank 3 one, hence the same
            // reference.
            EXPECT_LT(max_relative_error(out[2], reference(xv)), 1e-5);
        }
    }
}

// The added operators a result is computed with, found by walking its sources.
std::set<ggml_ext::AddedOp> added_ops_behind(const ggml_tensor* t) {
    std::set<ggml_ext::AddedOp> found;
    // Ends the recursion: ggml leaves unused entries of a tensor's src array null. A node
    // reachable by several paths is visited once per path, and the set drops the duplicates.
    if (t == nullptr) {
        return found;
    }
    if (const auto op = ggml_ext::added_op_of(t)) {
        found.insert(*op);
    }
    for (const ggml_tensor* source : t->src) {
        const std::set<ggml_ext::AddedOp> below = added_ops_behind(source);
        found.insert(below.begin(), below.end());
    }
    return found;
}

// The fused layer norm and ELU stand in for ggml's operators only while the level cap leaves the fused
// kernels on; under the scalar cap the builders use ggml's norm, multiply and add, and its ELU, with the
// same results.
TEST(FusedKernels, the_scalar_cap_makes_the_builders_use_ggmls_own_operators) {
    constexpr int64_t hidden = 8;
    const auto xv = random_values(3 * hidden, 41, 2.0f);
    for (const CpuLevel cap : {CpuLevel::scalar, CpuLevel::avx512}) {
        const ggml_ext::test::ScopedLevelCap scoped(cap);
        SCOPED_TRACE(ggml_ext::cpu_level_name(cap));
        // Assumes a CPU that has some level above scalar, because a cap of avx512 permits the
        // fused kernels but cannot provide them.
        const bool fused = cap != CpuLevel::scalar;
        ModuleGraph g;
        const LogicalTensor x = g.input({3, hidden}, xv);
        // A weight of ones and a bias of zeros leave the normalised values unchanged, so the
        // expected values below need no scale or shift.
        const NormWeights weights{g.input({hidden}, std::vector<float>(hidden, 1.0f)),
                                  g.input({hidden}, std::vector<float>(hidden, 0.0f))};
        const LogicalTensor norm = build_layer_norm(g.ctx(), NormConfig(hidden, 1e-5f), x, weights);
        const LogicalTensor elu = ELUModule().build(g.ctx(), x);
        // Looks at the graph before anything is computed. Without this, a builder that ignored the
        // cap would go unnoticed, since both paths give the same numbers.
        EXPECT_EQ(added_ops_behind(norm.tensor).count(ggml_ext::AddedOp::layer_norm), fused ? 1u : 0u);
        EXPECT_EQ(added_ops_behind(elu.tensor).count(ggml_ext::AddedOp::elu_fast), fused ? 1u : 0u);
        const auto out = g.compute({norm, elu});
        for (size_t row = 0; row < 3; ++row) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < hidden; ++i) mean += xv[row * hidden + i] / double(hidden);
            for (int64_t i = 0; i < hidden; ++i) var += std::pow(xv[row * hidden + i] - mean, 2) / double(hidden);
            for (int64_t i = 0; i < hidden; ++i) {
                const size_t k = row * hidden + i;
                EXPECT_NEAR(out[0][k], (xv[k] - mean) / std::sqrt(var + 1e-5), 1e-5);
                // ELU passes positive values through and maps the others to e^x - 1. expm1 keeps
                // that accurate near zero, where subtracting 1 from the exponential would lose
                // digits. The bound is absolute because outputs can be close to zero.
                EXPECT_NEAR(out[1][k], xv[k] > 0 ? xv[k] : std::expm1(double(xv[k])), 1e-6);
            }
        }
    }
}

}  // namespace
}  // namespace engine::modules
