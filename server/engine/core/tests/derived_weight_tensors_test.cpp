// Host-computed and relabelled weights join a store's single upload with the storage type the rules
// choose, and every refusal names the store.
#include "engine/core/derived_weight_tensors.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/assets/tests/memory_tensor_source.h"
#include "test_support/thrown_message.h"

namespace engine::core {
namespace {

using assets::TensorStorageType;
using engine::testing::thrown_message;

// Builds repeatable test data: a sine plus a small step that restarts every 13 elements. The same
// count gives the same values, so a result can be compared with its input. Element 0 is 0, and a
// count of 0 gives an empty vector.
std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 13);
    }
    return values;
}

// Member order matters here: the store is built from the backend pointer, so the backend has to be
// initialised first, and reverse destruction releases this handle on the store before the backend.
// The reference is bound last because it needs the owner.
struct StoreFixture {
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    std::shared_ptr<BackendWeightStore> owner =
        make_backend_weight_store(backend.get(), runtime::BackendKind::cpu, "test.weights", 1 << 20);
    BackendWeightStore& store = *owner;
};

TEST(DerivedWeightTensors, storage_types_fall_back_where_they_cannot_hold_the_shape) {
    StoreFixture f;
    struct Case {
        modules::TensorShape shape;
        TensorStorageType requested;
        ggml_type stored;
    };
    // Q8_0 packs 32 values to a block, so a last dimension of 11 falls back to F32 while 32 fills
    // one block. The rank 1 shape {64} is also a multiple of 32 yet is expected as F32, so
    // divisibility alone does not decide. Native requests end up as F32 here too.
    const Case cases[] = {
        {{4, 2, 11}, TensorStorageType::q8_0, GGML_TYPE_F32}, {{4, 2, 32}, TensorStorageType::q8_0, GGML_TYPE_Q8_0},
        {{64}, TensorStorageType::q8_0, GGML_TYPE_F32},       {{4, 2, 3}, TensorStorageType::native, GGML_TYPE_F32},
        {{4, 2, 3}, TensorStorageType::f16, GGML_TYPE_F16},   {{4, 2, 3}, TensorStorageType::bf16, GGML_TYPE_BF16},
    };
    for (const Case& c : cases) {
        // The value count has to match the shape, so {4, 2, 11} needs 4 * 2 * 11 = 88 values.
        const auto values = ramp(static_cast<size_t>(c.shape.element_count()));
        const modules::LogicalTensor tensor = add_derived_weight_tensor(f.store, c.shape, c.requested, values);
        EXPECT_EQ(tensor.tensor->type, c.stored) << c.shape.to_string();
    }
    // Four values do fit {2, 2}, which leaves the storage type as the reason for the refusal.
    EXPECT_EQ(thrown_message([&] {
                  add_derived_weight_tensor(f.store, {2, 2}, TensorStorageType::i8, {1, 2, 3, 4});
              }),
              "test.weights unsupported derived tensor storage type");
    EXPECT_EQ(thrown_message([&] {
                  add_f32_weight_tensor(f.store, {4}, {1, 2, 3});
              }),
              "test.weights F32 tensor value count does not match shape");
    // The same mismatch as above, but the text says "derived", so this entry point must report the
    // count itself even when F32 is requested.
    EXPECT_EQ(thrown_message([&] {
                  add_derived_weight_tensor(f.store, {4}, TensorStorageType::f32, {1, 2, 3});
              }),
              "test.weights derived tensor value count does not match shape");

    // Values survive the round trip through the backend.
    const modules::LogicalTensor bias = add_f32_weight_tensor(f.store, {3}, {1.5f, -2.0f, 0.25f});
    // Reading back needs the upload first. The three refused additions above must not stop it from
    // working.
    f.store.upload();
    std::vector<float> read(3);
    ggml_backend_tensor_get(bias.tensor, read.data(), 0, sizeof(float) * 3);
    EXPECT_EQ(read, (std::vector<float>{1.5f, -2.0f, 0.25f}));
    // One value for shape {1} is a valid request, so only the finished upload can cause this
    // refusal.
    EXPECT_EQ(thrown_message([&] { add_f32_weight_tensor(f.store, {1}, {1.0f}); }),
              "test.weights cannot add weights after upload");
}

TEST(DerivedWeightTensors, checkpoint_tensors_are_relabelled_only_between_compatible_ranks) {
    assets::testing::MemoryTensorSource source;
    const std::vector<float> values = ramp(128);
    source.add_f32("linear", {2, 64}, values);
    StoreFixture f;
    const auto f32 = TensorStorageType::f32;
    // Only the shape label changes: 2 * 64 and 2 * 64 * 1 both cover the 128 source values.
    const modules::LogicalTensor reshaped =
        add_reshaped_weight_tensor(f.store, source, "linear", f32, {2, 64}, {2, 64, 1});
    // {128} has the right element count, so it is the drop from rank 2 to rank 1 that is refused.
    EXPECT_EQ(thrown_message([&] {
                  add_reshaped_weight_tensor(f.store, source, "linear", f32, {2, 64}, {128});
              }),
              "test.weights unsupported tensor reshape rank");
    // Five dimensions exceed the limit of 4 even though their product is still 128.
    EXPECT_EQ(thrown_message([&] {
                  add_reshaped_weight_tensor(f.store, source, "linear", f32, {1, 1, 1, 2, 64}, {2, 64});
              }),
              "test.weights source tensor rank must be between 1 and 4");
    f.store.upload();
    std::vector<float> read(128);
    ggml_backend_tensor_get(reshaped.tensor, read.data(), 0, read.size() * sizeof(float));
    // Exact equality is fair because the values stay F32 throughout, and it also proves that
    // relabelling leaves their order alone.
    EXPECT_EQ(read, values);
}

}  // namespace
}  // namespace engine::core
