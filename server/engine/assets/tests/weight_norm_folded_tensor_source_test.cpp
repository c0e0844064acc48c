/*
 * The tests here run the folding source over an in-memory base and check that a value tensor and
 * its scale come out as one F32 weight. Each of the first three builds a base, wraps it with a
 * passthrough map and a folded map, then reads back through the wrapper; the last checks the
 * factory's own refusals. A bad shape, a wrong scale size or a zero row is reported when the
 * tensor is read and not at construction, so those cases build their source successfully first.
 * Error texts are compared whole, which makes the wording part of the contract.
 */
#include "engine/assets/weight_norm_folded_tensor_source.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tests/memory_tensor_source.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/cpu_backend_tensors.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::thrown_message;
using testing::bytes_of;
using testing::MemoryTensorSource;

// The dtype is fixed to F32 because the factory refuses any other. The name goes into the reported
// info only, while lookups use the map key, so callers pass the same text for both.
WeightNormFoldedEntry entry(std::string name, std::vector<int64_t> shape, std::string v = "v", std::string g = "g") {
    return WeightNormFoldedEntry{std::move(v), std::move(g), TensorInfo{std::move(name), "F32", std::move(shape)}};
}

// Row {3, 4} has norm 5 and gain 10, so its factor is 2 and it becomes {6, 8}; row {0, 5} has norm
// 5 and gain 1, giving {0, 1}. These results come out exact in float, which is why plain equality
// is enough.
TEST(WeightNormFoldedTensorSourceTest, rows_are_scaled_to_their_gain) {
    auto base = std::make_shared<MemoryTensorSource>();
    base->add_f32("v", {2, 2}, {3, 4, 0, 5});
    base->add_f32("g", {2}, {10, 1});
    base->add_f32("bias", {1}, {0.5f});
    const auto source = make_weight_norm_folded_tensor_source(base, {{"bias", "bias"}}, {{"w", entry("w", {2, 2})}});
    EXPECT_EQ(source->read_f32("w", std::nullopt), (std::vector<float>{6, 8, 0, 1}));
    EXPECT_EQ(source->load("w").bytes, bytes_of(std::vector<float>{6, 8, 0, 1}));
    EXPECT_EQ(source->info("w").dtype, "F32");
    EXPECT_EQ(source->read_f32("bias", std::nullopt), std::vector<float>{0.5f});
    // Shape {4} has as many elements as {2, 2} and is still refused: the dimensions must match,
    // not just the count.
    EXPECT_EQ(thrown_message([&] { source->read_f32("w", std::vector<int64_t>{4}); }), "tensor shape mismatch for w");
    // The base does hold "v", but neither map names it, so the wrapper hides it.
    EXPECT_EQ(thrown_message([&] { source->info("v"); }), "missing tensor: v");
    EXPECT_FALSE(source->has("v"));
    EXPECT_EQ(source->path(), base->path());

    // The default uploads go through the folded values.
    engine::testing::CpuBackendTensors cpu;
    ggml_tensor* f16 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F16, 2, 2);
    ggml_tensor* f32 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F32, 2, 2);
    cpu.allocate();
    source->upload(f16, "w", TensorStorageType::f16, {2, 2});
    source->upload_f32(f32, "w", {2, 2});
    EXPECT_EQ(engine::testing::backend_tensor_bytes(f16), encode_f16_values({6, 8, 0, 1}));
    std::vector<float> single(4);
    // 16 bytes are the four 32-bit floats of the 2 by 2 tensor.
    ggml_backend_tensor_get(f32, single.data(), 0, 16);
    EXPECT_EQ(single, (std::vector<float>{6, 8, 0, 1}));
}

TEST(WeightNormFoldedTensorSourceTest, scales_of_any_shape_with_one_value_per_row_are_accepted) {
    auto base = std::make_shared<MemoryTensorSource>();
    std::vector<float> v(24);
    // The values cycle through -1.5, -0.5, 0.5, 1.5 and 2.5, so neither row can have zero norm.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 5) - 1.5f;
    base->add_f32("v", {2, 3, 4}, v);
    base->add_f32("g", {2, 1, 1}, {2, 3});
    base->add_f32("g3", {3}, {1, 2, 3});
    // "bad" pairs a two-row value tensor with three scales. Construction accepts it, and the
    // mismatch surfaces at the read below.
    const auto source = make_weight_norm_folded_tensor_source(
        base, {}, {{"w", entry("w", {2, 3, 4})}, {"bad", entry("bad", {2, 3, 4}, "v", "g3")}});
    const std::vector<float> folded = source->read_f32("w", std::nullopt);
    // A row covers both trailing axes, 3 * 4 = 12 values, and its norm must equal its gain. The
    // tolerance absorbs the float rounding of the factor and the products.
    for (int row = 0; row < 2; ++row) {
        double norm = 0.0;
        for (int i = 0; i < 12; ++i) norm += static_cast<double>(folded[row * 12 + i]) * folded[row * 12 + i];
        EXPECT_NEAR(std::sqrt(norm), row == 0 ? 2.0 : 3.0, 1e-5);
    }
    EXPECT_EQ(thrown_message([&] { source->read_f32("bad", std::nullopt); }),
              "weight-norm scale tensor shape mismatch: g3");
}

TEST(WeightNormFoldedTensorSourceTest, faults_of_the_fold_are_named) {
    auto base = std::make_shared<MemoryTensorSource>();
    // The first row folds normally; the all-zero second row makes the whole read throw, so no
    // partly folded result is returned.
    base->add_f32("v", {2, 2}, {3, 4, 0, 0});
    base->add_f32("g", {2}, {1, 1});
    base->add("step", "I64", {1}, bytes_of(std::vector<int64_t>{7}));
    const auto source =
        make_weight_norm_folded_tensor_source(base, {{"step", "step"}},
                                              {{"zero", entry("zero", {2, 2})},
                                               {"empty", entry("empty", {})},
                                               {"negative", entry("negative", {2, -2})},
                                               {"huge", entry("huge", {int64_t{1} << 40, int64_t{1} << 40})},
                                               {"step", entry("step", {2, 2})}});
    EXPECT_EQ(thrown_message([&] { source->read_f32("zero", std::nullopt); }),
              "weight-norm value tensor has zero norm: v");
    EXPECT_EQ(thrown_message([&] { source->load("empty"); }), "weight-norm tensor shape is empty: empty");
    EXPECT_EQ(thrown_message([&] { source->load("negative"); }),
              "tensor shape contains a non-positive dimension: negative");
    // The first 2^40 is accepted as the running count; for the second, the int64 maximum divided
    // by 2^40 is 8388607, which is below that count, so the product is refused before it is
    // formed.
    EXPECT_EQ(thrown_message([&] { source->load("huge"); }), "tensor element count overflow: huge");
    // A name in both maps: the fold wins except for the I64 scalar, and the list holds it twice.
    EXPECT_EQ(thrown_message([&] { source->read_f32("step", std::nullopt); }),
              "weight-norm value tensor has zero norm: v");
    EXPECT_EQ(source->info("step").dtype, "F32");
    EXPECT_EQ(source->read_i64_scalar("step"), 7);
    // "zero" exists as a folded entry only, and the scalar read looks in the passthrough map
    // alone.
    EXPECT_EQ(thrown_message([&] { source->read_i64_scalar("zero"); }), "missing tensor: zero");
    size_t listed = 0;
    for (const TensorInfo& info : source->list()) listed += info.name == "step" ? 1 : 0;
    EXPECT_EQ(listed, 2u);
}

TEST(WeightNormFoldedTensorSourceTest, folded_entries_must_describe_f32_data) {
    auto base = std::make_shared<MemoryTensorSource>();
    WeightNormFoldedEntry half = entry("w", {1});
    half.info.dtype = "F16";
    EXPECT_EQ(thrown_message([&] {
                  make_weight_norm_folded_tensor_source(base, {}, {{"w", half}});
              }),
              "weight-norm folded tensor must be F32: w");
    EXPECT_EQ(thrown_message([] { make_weight_norm_folded_tensor_source(nullptr, {}, {}); }),
              "weight-norm folded tensor source requires a base");
}

}  // namespace
}  // namespace engine::assets
