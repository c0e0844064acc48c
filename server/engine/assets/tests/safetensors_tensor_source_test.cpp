/*
 * Tests the TensorSource that reads a safetensors file, from its header through to ggml backend
 * tensors. A fixture writes one model with many dtypes and opens it, and the tests then look up,
 * decode, upload and release its tensors. The header is kept in memory while the bytes are mapped
 * on demand, so names and shapes stay available after a release or when the file is gone. The last
 * tests work on files of their own, one cut short after opening and one without tensors.
 */
#include "engine/assets/safetensors_tensor_source.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/assets/safetensors_format.h"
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

RawTensor raw(std::string name, std::string dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
    return RawTensor{TensorInfo{std::move(name), std::move(dtype), std::move(shape)}, std::move(bytes)};
}

// Each value needs so few significant bits that F16 and BF16 hold it exactly. The tests can
// therefore compare decoded and converted data for equality, without a tolerance.
const std::vector<float> kWeights = {0.5f, -1.0f, 2.25f, 3.0f, -0.125f, 6.5f, 7.0f, 8.0f};

class SafeTensorSourceTest : public ::testing::Test {
protected:
    // The model is written anew for each test, so a test may delete or change the file. Names such
    // as "a", "a.b" and "B" are there for the sort order, and "float32" and "i64" for the handling
    // of dtype spellings.
    SafeTensorSourceTest() {
        write_safetensors(folder / "model.safetensors",
                          {
                              raw("weight", "F32", {2, 4}, bytes_of(kWeights)),
                              raw("half", "F16", {2, 4}, encode_f16_values(kWeights)),
                              raw("brain", "BF16", {2, 4}, encode_bf16_values(kWeights)),
                              raw("alias", "float32", {2, 4}, bytes_of(kWeights)),
                              raw("scalar", "F32", {}, bytes_of(std::vector<float>{4.5f})),
                              raw("step", "I64", {1}, bytes_of(std::vector<int64_t>{-42})),
                              raw("pair", "I64", {2}, bytes_of(std::vector<int64_t>{1, 2})),
                              raw("lower", "i64", {}, bytes_of(std::vector<int64_t>{1})),
                              raw("flags", "BOOL", {2}, {1, 0}),
                              raw("wide", "F64", {1}, std::vector<uint8_t>(8, 0)),
                              raw("a", "F32", {1}, bytes_of(std::vector<float>{1})),
                              raw("a.b", "F32", {1}, bytes_of(std::vector<float>{2})),
                              raw("B", "F32", {1}, bytes_of(std::vector<float>{3})),
                          });
        source = open_safetensors_tensor_source(folder / "model.safetensors");
    }

    // Members are destroyed in reverse order, so the source goes before the folder that holds its
    // file.
    TempFolder folder;
    std::shared_ptr<TensorSource> source;
};

TEST_F(SafeTensorSourceTest, names_dtypes_and_shapes_come_from_the_header) {
    EXPECT_TRUE(source->has("weight"));
    EXPECT_FALSE(source->has("Weight"));
    const TensorInfo info = source->info("brain");
    EXPECT_EQ(info.name, "brain");
    EXPECT_EQ(info.dtype, "BF16");
    EXPECT_EQ(info.shape, (std::vector<int64_t>{2, 4}));
    std::vector<std::string> names;
    for (const TensorInfo& entry : source->list()) names.push_back(entry.name);
    // The order is by byte value: "B" (0x42) comes before "a" (0x61), and "a.b" before "alias"
    // because the dot is lower than the letter l.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.b", "alias", "brain", "flags", "half", "lower", "pair",
                                               "scalar", "step", "weight", "wide"}));
}

TEST_F(SafeTensorSourceTest, the_path_is_weakly_canonical_whatever_path_opened_it) {
    std::filesystem::create_directories(folder / "sub");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder / "sub");
    const auto relative = open_safetensors_tensor_source("../sub/../model.safetensors");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative->path(), folder / "model.safetensors");
    // The current folder has changed back by now, so the relative text would no longer lead to the
    // file; the load must go through the resolved path.
    EXPECT_EQ(relative->load("weight").bytes, bytes_of(kWeights));
}

TEST_F(SafeTensorSourceTest, values_decode_from_every_float_type) {
    EXPECT_EQ(source->read_f32("weight", std::vector<int64_t>{2, 4}), kWeights);
    EXPECT_EQ(source->read_f32("half", std::nullopt), kWeights);
    EXPECT_EQ(source->read_f32("brain", std::nullopt), kWeights);
    EXPECT_EQ(source->read_f32("alias", std::nullopt), kWeights);
    // A scalar matches an empty expected shape. Asking for {1} is a mismatch, as the failure cases
    // below show.
    EXPECT_EQ(source->read_f32("scalar", std::vector<int64_t>{}), std::vector<float>{4.5f});
    EXPECT_EQ(source->read_i64_scalar("step"), -42);
}

TEST_F(SafeTensorSourceTest, every_failure_names_its_tensor) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // The uploads here pass a null target, yet most report something else: a missing name, a wrong
    // shape, a bad storage type or rank 0 is found before the target is looked at. Errors about a
    // dtype or storage type give that type or a general text in place of the tensor's name.
    const std::vector<Case> cases = {
        {[&] { source->info("x"); }, "missing tensor: x"},
        {[&] { source->load("x"); }, "missing tensor: x"},
        {[&] { source->read_f32("x", std::nullopt); }, "missing tensor: x"},
        {[&] { source->upload(nullptr, "x", TensorStorageType::f32, {1}); }, "missing tensor: x"},
        {[&] { source->upload_f32(nullptr, "x", {1}); }, "missing tensor: x"},
        {[&] { source->read_i64_scalar("x"); }, "missing tensor: x"},
        {[&] { source->read_f32("scalar", std::vector<int64_t>{1}); }, "tensor shape mismatch for scalar"},
        {[&] { source->read_f32("weight", std::vector<int64_t>{8}); }, "tensor shape mismatch for weight"},
        {[&] { source->read_f32("wide", std::nullopt); }, "unsupported tensor dtype for GGUF: F64"},
        {[&] { source->read_f32("step", std::nullopt); }, "tensor type is not readable as F32 data: step"},
        {[&] { source->read_f32("flags", std::nullopt); }, "tensor type is not readable as F32 data: flags"},
        {[&] { source->read_i64_scalar("pair"); }, "tensor is not an I64 scalar: pair"},
        {[&] { source->read_i64_scalar("lower"); }, "tensor is not an I64 scalar: lower"},
        {[&] { source->upload(nullptr, "step", TensorStorageType::native, {1}); },
         "unsupported native tensor dtype: I64"},
        {[&] {
             source->upload(nullptr, "weight", TensorStorageType::f32, {4, 2});
         },
         "tensor shape mismatch for weight"},
        {[&] {
             // The cast makes a value that matches no known storage type, so the error for such a
             // value can be reached.
             source->upload(nullptr, "weight", static_cast<TensorStorageType>(15), {2, 4});
         },
         "unknown tensor storage type"},
        {[&] { source->upload(nullptr, "scalar", TensorStorageType::f32, {}); }, "tensor rank must be between 1 and 4"},
        {[&] {
             // Name, shape and storage type are all right here, which leaves the null target as
             // the one thing to refuse.
             source->upload(nullptr, "weight", TensorStorageType::f32, {2, 4});
         },
         "cannot upload to a null backend tensor: weight"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message(c.call), c.message);
    }
    // An absent tensor is an ordinary answer for try_read_f32, while read_f32 throws for the same
    // name.
    EXPECT_FALSE(source->try_read_f32("x", std::nullopt).has_value());
}

TEST_F(SafeTensorSourceTest, uploads_copy_matching_types_and_convert_the_rest) {
    engine::testing::CpuBackendTensors cpu;
    // ggml puts the fastest-changing dimension first, so the file's shape {2, 4} becomes 4, 2.
    ggml_tensor* f32 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F32, 4, 2);
    ggml_tensor* f16 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F16, 4, 2);
    ggml_tensor* bf16 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_BF16, 4, 2);
    // The tensors must be created before this call gives them memory, and the uploads need that
    // memory.
    cpu.allocate();
    source->upload(f32, "weight", TensorStorageType::native, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f32), bytes_of(kWeights));
    // The source holds BF16 and the target F16, so the values are converted. The result equals a
    // direct F16 encoding because neither step rounds these weights.
    source->upload(f16, "brain", TensorStorageType::f16, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f16), encode_f16_values(kWeights));
    source->upload_f32(f32, "half", {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f32), bytes_of(kWeights));
    source->upload(bf16, "brain", TensorStorageType::native, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(bf16), encode_bf16_values(kWeights));
    source->upload(f32, "alias", TensorStorageType::native, {2, 4});
    EXPECT_EQ(backend_tensor_bytes(f32), bytes_of(kWeights));
    EXPECT_EQ(thrown_message([&] {
                  // Eight values stored as F32 take 32 bytes, but the F16 target has room for 16.
                  // The storage type must fit the backend tensor, since the upload does not adapt
                  // to it.
                  source->upload(f16, "weight", TensorStorageType::f32, {2, 4});
              }),
              "backend tensor byte size mismatch for weight");
}

TEST_F(SafeTensorSourceTest, release_drops_the_mapping_and_the_next_read_maps_again) {
    // These bytes are compared after the release, so a loaded tensor must own its data and not
    // point into the mapping.
    const RawTensor before = source->load("weight");
    source->release();
    EXPECT_EQ(source->info("weight").dtype, "F32");
    EXPECT_EQ(source->load("weight").bytes, before.bytes);
    source->release();
    // The file is removed after the release, so the next load has to open it again and fails,
    // while has still answers from the header in memory.
    std::filesystem::remove(folder / "model.safetensors");
    EXPECT_EQ(thrown_message([&] { source->load("weight"); }),
              "failed to open binary file: " + (folder / "model.safetensors").string());
    EXPECT_TRUE(source->has("weight"));
}

// A file cut short is refused when it is opened; one cut after that still has its header, and each read
// checks the range against the file as it is then.
TEST(SafeTensorSourceFileTest, a_range_past_the_end_is_listed_but_not_read) {
    TempFolder folder;
    const auto path = folder / "short.safetensors";
    write_safetensors(path, {raw("w", "F32", {4}, std::vector<uint8_t>(16, 0))});
    const auto source = open_safetensors_tensor_source(path);
    // The release comes before the cut, so the next read maps the file at its new size. On POSIX
    // systems, touching mapped pages beyond the end of a shortened file can stop the process.
    source->release();
    // Half of the 16 tensor bytes remain, so the range from the header now ends 8 bytes past the
    // file.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 8);
    EXPECT_EQ(source->list().size(), 1u);
    EXPECT_EQ(source->info("w").shape, std::vector<int64_t>{4});
    EXPECT_EQ(thrown_message([&] { source->load("w"); }), "tensor data range is out of bounds: w");
    EXPECT_EQ(thrown_message([&] { source->read_f32("w", std::nullopt); }), "tensor data range is out of bounds: w");
    // The range error appears although the target is null, so the bytes are located before the
    // target is checked.
    EXPECT_EQ(thrown_message([&] { source->upload(nullptr, "w", TensorStorageType::f32, {4}); }),
              "tensor data range is out of bounds: w");
}

TEST(SafeTensorSourceFileTest, an_empty_header_lists_nothing) {
    TempFolder folder;
    // The length 8 is passed explicitly because the literal holds zero bytes and would otherwise
    // end after the first one. The prefix says 2, the size of "{}".
    write_file(folder / "empty.safetensors", std::string("\x02\0\0\0\0\0\0\0", 8) + "{}");
    EXPECT_TRUE(open_safetensors_tensor_source(folder / "empty.safetensors")->list().empty());
}

}  // namespace
}  // namespace engine::assets
