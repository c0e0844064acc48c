/*
 * Checks that tensors in a GGUF file can be listed, described, read as floats and uploaded to
 * backend tensors. Files are written with `GgufWriter` and opened with `open_gguf_tensor_source`,
 * which validates the optional name and shape keys at once, whereas tensor bytes are checked when
 * they are accessed. Shapes are given to the writer in ggml order, fastest dimension first, but
 * the source reports them in the reverse order. The data tests share a fixture holding one open
 * file and three allocated target tensors.
 */
#include "engine/assets/gguf_tensor_source.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/cpu_backend_tensors.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::backend_tensor_bytes;
using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using testing::bytes_of;
using testing::GgufWriter;

// Gives -3.0, -2.75, -2.5 and so on. Steps of a quarter are exact in F32 and, for the small counts
// used here, in F16 too, so results can be compared for equality.
std::vector<float> counting(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = 0.25f * static_cast<float>(i) - 3.0f;
    return values;
}

std::vector<std::string> names_of(const std::vector<TensorInfo>& infos) {
    std::vector<std::string> names;
    for (const TensorInfo& info : infos) names.push_back(info.name);
    return names;
}

// Ones are dropped from the end of the ggml order, and the rest is then reversed. `{5, 1, 1, 1}`
// becomes `{5}`, and `{3, 2, 1, 4}` becomes `{4, 1, 2, 3}` because its 1 is not trailing. A tensor
// of nothing but ones keeps a single dimension.
TEST(GgufTensorSourceTest, without_the_keys_names_are_stored_and_shapes_drop_trailing_ones) {
    TempFolder folder;
    GgufWriter()
        .tensor("row", GGML_TYPE_F32, {5, 1, 1, 1}, bytes_of(counting(5)))
        .tensor("one", GGML_TYPE_F32, {1, 1, 1, 1}, bytes_of(counting(1)))
        .tensor("cube", GGML_TYPE_F32, {3, 2, 1, 4}, bytes_of(counting(24)))
        .write(folder / "plain.gguf");
    const auto source = open_gguf_tensor_source(folder / "plain.gguf");
    EXPECT_EQ(source->info("row").shape, (std::vector<int64_t>{5}));
    EXPECT_EQ(source->info("one").shape, (std::vector<int64_t>{1}));
    EXPECT_EQ(source->info("cube").shape, (std::vector<int64_t>{4, 1, 2, 3}));
    EXPECT_EQ(source->info("cube").dtype, "f32");
    EXPECT_EQ(source->read_f32("cube", std::vector<int64_t>{4, 1, 2, 3}), counting(24));
    EXPECT_EQ(source->path(), folder / "plain.gguf");
}

TEST(GgufTensorSourceTest, exact_shape_keys_give_logical_names_and_shapes) {
    TempFolder folder;
    // The first list holds one rank per tensor, and the second is a flat run of dimensions cut up
    // by those ranks. Ranks 2, 0, 1, 2 split 4, 3, 7, 0, 3 into `{4, 3}`, `{}`, `{7}` and `{0,
    // 3}`, already in logical order and so not reversed.
    GgufWriter()
        .tensor("t0", GGML_TYPE_F32, {3, 4}, bytes_of(counting(12)))
        .tensor("t1", GGML_TYPE_F32, {1}, bytes_of(counting(1)))
        .tensor("t2", GGML_TYPE_F32, {7}, bytes_of(counting(7)))
        .tensor("t3", GGML_TYPE_F32, {3}, bytes_of(counting(3)))
        .names({"enc.0", "Zeta", "alpha", "enc"})
        .exact_shapes({2, 0, 1, 2}, {4, 3, 7, 0, 3})
        .write(folder / "exact.gguf");
    const auto source = open_gguf_tensor_source(folder / "exact.gguf");
    // Sorting is by character code, which puts the capital `Z` before the lower-case names and
    // `enc` before `enc.0`.
    EXPECT_EQ(names_of(source->list()), (std::vector<std::string>{"Zeta", "alpha", "enc", "enc.0"}));
    // The logical names replace the stored ones, so `t0` can no longer be looked up.
    EXPECT_FALSE(source->has("t0"));
    EXPECT_EQ(source->info("enc.0").shape, (std::vector<int64_t>{4, 3}));
    EXPECT_TRUE(source->info("Zeta").shape.empty());
    EXPECT_EQ(source->info("alpha").shape, (std::vector<int64_t>{7}));
    EXPECT_EQ(source->info("enc").shape, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(source->read_f32("Zeta", std::vector<int64_t>{}), counting(1));
    EXPECT_EQ(source->read_f32("enc.0", std::vector<int64_t>{4, 3}), counting(12));
    // A zero dimension is accepted when opening and describing the tensor, and refused once its
    // values are requested.
    EXPECT_EQ(thrown_message([&] { source->read_f32("enc", std::nullopt); }), "Tensor dimensions must be positive");
    // The null target shows that the rank is checked before the tensor is touched.
    EXPECT_EQ(thrown_message([&] { source->upload(nullptr, "Zeta", TensorStorageType::f32, {}); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(thrown_message([&] { source->info("x"); }), "missing tensor: x");
    EXPECT_FALSE(source->try_read_f32("x", std::nullopt).has_value());
}

TEST(GgufTensorSourceTest, invalid_key_metadata_is_refused_at_opening) {
    struct Case {
        std::function<void(GgufWriter&)> keys;
        std::string message;
    };
    // Both tensors hold two values. Ranks 1, 1 use two of the dimensions 2, 3, 9 and leave one
    // over, while ranks 2, 2 need four and find three. Rank 5 is above ggml's limit of four
    // dimensions, and a negative rank is refused with the same message.
    const std::vector<Case> cases = {
        {[](GgufWriter& w) {
             w.exact_shapes({1, 1}, {2, 3, 9});
         },
         "GGUF exact tensor shape metadata has trailing dimensions"},
        {[](GgufWriter& w) {
             w.exact_shapes({2, 2}, {1, 2, 3});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {[](GgufWriter& w) {
             w.exact_shapes({5, 0}, {1, 2, 3, 4, 5});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {[](GgufWriter& w) {
             w.exact_shapes({-1, 0}, {1});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {[](GgufWriter& w) {
             w.array("mellorin.tensor_ranks", GGUF_TYPE_INT32, std::vector<int32_t>{1, 1});
         },
         "GGUF mellorin exact tensor shape metadata is invalid"},
        {[](GgufWriter& w) {
             w.array("mellorin.tensor_ranks", GGUF_TYPE_INT64, std::vector<int64_t>{1, 1});
             w.array("mellorin.tensor_shapes", GGUF_TYPE_INT64, std::vector<int64_t>{2, 2});
         },
         "GGUF mellorin exact tensor shape metadata is invalid"},
        {[](GgufWriter& w) { w.exact_shapes({1}, {2}); }, "GGUF mellorin exact tensor shape metadata is invalid"},
        {[](GgufWriter& w) {
             w.names({"a", "wrapped"});
             // 3 times 3074457345618258603 is 2^63 + 1, and times 32 that is 2^68 + 32, which
             // wraps to just 32 in 64 bits. Without an overflow check this huge shape would look
             // like a small tensor.
             w.exact_shapes({1, 3}, {2, 3, 3074457345618258603, 32});
         },
         "GGUF tensor shape overflows 64 bits: wrapped"},
        {[](GgufWriter& w) { w.names({"only"}); }, "GGUF mellorin.tensor_names metadata is invalid"},
        {[](GgufWriter& w) {
             w.array("mellorin.tensor_names", GGUF_TYPE_INT32, std::vector<int32_t>{1, 2});
         },
         "GGUF mellorin.tensor_names metadata is invalid"},
        {[](GgufWriter& w) {
             w.names({"same", "same"});
         },
         "GGUF contains duplicate logical tensor name: same"},
    };
    // Each case gets a new folder and writer, so keys set by one case cannot leak into the next.
    for (const Case& c : cases) {
        TempFolder folder;
        GgufWriter writer;
        writer.tensor("a", GGML_TYPE_F32, {2}, bytes_of(counting(2)))
            .tensor("b", GGML_TYPE_F32, {2}, bytes_of(counting(2)));
        c.keys(writer);
        writer.write(folder / "bad.gguf");
        EXPECT_EQ(thrown_message([&] { open_gguf_tensor_source(folder / "bad.gguf"); }), c.message);
    }
}

TEST(GgufTensorSourceTest, a_file_that_is_not_gguf_cannot_be_opened) {
    TempFolder folder;
    write_file(folder / "junk.gguf", "definitely not a gguf file");
    EXPECT_EQ(thrown_message([&] { open_gguf_tensor_source(folder / "junk.gguf"); }),
              "failed to read GGUF tensor source: " + (folder / "junk.gguf").string());
    EXPECT_EQ(thrown_message([&] { open_gguf_tensor_source(folder / "missing.gguf"); }),
              "failed to read GGUF tensor source: " + (folder / "missing.gguf").string());
}

// Holds one open file with several data types, plus target tensors for uploads. `folder` is
// declared before `source`, so it is destroyed after it and the file outlives its reader.
class GgufDataTest : public ::testing::Test {
protected:
    GgufDataTest() {
        q8 = quantize_f32_values("q", counting(128), modules::TensorShape({2, 64}), GGML_TYPE_Q8_0);
        // The ranks 2, 2, 1, 0, 1, 2 cut the dimensions into `{2, 4}`, `{2, 64}`, `{1}`, `{}`,
        // `{2}` and `{1, 1}`. This makes `i64` a true rank 0 scalar, although the writer stores it
        // with one dimension.
        GgufWriter()
            .tensor("f16", GGML_TYPE_F16, {4, 2}, encode_f16_values(counting(8)))
            .tensor("q8", GGML_TYPE_Q8_0, {64, 2}, q8)
            .tensor("i32", GGML_TYPE_I32, {1}, bytes_of(std::vector<int32_t>{7}))
            .tensor("i64", GGML_TYPE_I64, {1}, bytes_of(std::vector<int64_t>{-9}))
            .tensor("i64.pair", GGML_TYPE_I64, {2}, bytes_of(std::vector<int64_t>{1, 2}))
            .tensor("i64.square", GGML_TYPE_I64, {1, 1}, bytes_of(std::vector<int64_t>{5}))
            .names({"f16", "q8", "i32", "i64", "i64.pair", "i64.square"})
            .exact_shapes({2, 2, 1, 0, 1, 2}, {2, 4, 2, 64, 1, 2, 1, 1})
            .write(folder / "data.gguf");
        source = open_gguf_tensor_source(folder / "data.gguf");
        // ggml takes the fastest dimension first, so 4, 2 here matches the logical shape `{2, 4}`
        // used in the uploads. The targets are created before `allocate` is called.
        f16 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F16, 4, 2);
        f32 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F32, 4, 2);
        q8_tensor = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_Q8_0, 64, 2);
        cpu.allocate();
    }

    TempFolder folder;
    std::vector<uint8_t> q8;
    std::shared_ptr<TensorSource> source;
    engine::testing::CpuBackendTensors cpu;
    ggml_tensor *f16 = nullptr, *f32 = nullptr, *q8_tensor = nullptr;
};

TEST_F(GgufDataTest, uploads_pass_stored_bytes_through_or_convert_them) {
    source->upload(f16, "f16", TensorStorageType::f16, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f16), encode_f16_values(counting(8)));
    source->upload(f32, "f16", TensorStorageType::f32, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f32), bytes_of(counting(8)));
    source->upload(q8_tensor, "q8", TensorStorageType::native, {2, 64});
    EXPECT_EQ(backend_tensor_bytes(q8_tensor), q8);
    EXPECT_EQ(source->info("q8").dtype, "q8_0");
    // Q8_0 loses precision, so the expected values come from decoding the same quantized bytes and
    // not from `counting(128)`.
    EXPECT_EQ(source->read_f32("q8", std::vector<int64_t>{2, 64}),
              decode_f32_values("q8", ConvertedTensor{modules::TensorShape({2, 64}), GGML_TYPE_Q8_0, q8}));
    EXPECT_EQ(thrown_message([&] { source->upload(f32, "i32", TensorStorageType::native, {1}); }),
              "unsupported native tensor dtype: i32");
    EXPECT_EQ(thrown_message([&] { source->upload(f32, "i32", TensorStorageType::f32, {1}); }),
              "tensor type is not readable as F32 data: i32");
    // `{4, 2}` has the same eight elements as the stored `{2, 4}`, so this proves that the
    // dimensions are compared and not just the element count.
    EXPECT_EQ(thrown_message([&] {
                  source->upload(f32, "f16", TensorStorageType::f32, {4, 2});
              }),
              "tensor shape mismatch for f16");
}

TEST_F(GgufDataTest, i64_scalars_need_one_stored_i64) {
    // Rank does not matter: `{}` and `{1, 1}` both hold one element and are accepted. Two
    // elements, or a single one of type I32, are refused with the same message.
    EXPECT_EQ(source->read_i64_scalar("i64"), -9);
    EXPECT_EQ(source->read_i64_scalar("i64.square"), 5);
    EXPECT_EQ(thrown_message([&] { source->read_i64_scalar("i64.pair"); }), "tensor is not an I64 scalar: i64.pair");
    EXPECT_EQ(thrown_message([&] { source->read_i64_scalar("i32"); }), "tensor is not an I64 scalar: i32");
}

TEST_F(GgufDataTest, release_and_truncation_are_seen_at_the_next_byte_access) {
    // The bytes are kept for comparison, since a load after `release` must bring back identical
    // data without reopening the source by hand.
    const RawTensor before = source->load("q8");
    source->release();
    EXPECT_EQ(source->load("q8").bytes, before.bytes);
    source->release();
    // The last tensor's 8 bytes are followed by padding to GGUF's 32-byte alignment: cut into them.
    std::filesystem::resize_file(folder / "data.gguf", std::filesystem::file_size(folder / "data.gguf") - 28);
    // The last tensor's 8 bytes plus 24 of padding make 32, so cutting 28 leaves 4 of its bytes.
    // Its description still works because it does not depend on the tensor data.
    EXPECT_EQ(source->info("i64.square").shape, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(thrown_message([&] { source->load("i64.square"); }),
              "GGUF tensor data range is out of bounds: i64.square");
    EXPECT_EQ(thrown_message([&] { source->read_i64_scalar("i64.square"); }),
              "GGUF tensor data range is out of bounds: i64.square");
    // The range is checked per tensor, so one that lies before the cut still loads.
    EXPECT_NO_THROW(source->load("f16"));
}

}  // namespace
}  // namespace engine::assets
