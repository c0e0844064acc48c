/*
 * Exercises open_tensor_source, which picks a reader from the file name and returns it behind the
 * TensorSource interface. Three helpers write the smallest useful file of each kind: a safetensors
 * file, a GGUF file and an index that points to a shard. Each file holds one tensor named w, and
 * the value read back tells which file was used. Further tests cover refused names and paths given
 * relative to the current folder.
 */
#include "engine/assets/open_tensor_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets/safetensors_format.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using testing::bytes_of;

void write_safetensors_file(const std::filesystem::path& path) {
    // The value 1.5 differs from the 2.5 in the GGUF helper, so a read shows which file answered.
    write_safetensors(path, {RawTensor{TensorInfo{"w", "F32", {1}}, bytes_of(std::vector<float>{1.5f})}});
}

void write_gguf_file(const std::filesystem::path& path) {
    testing::GgufWriter().tensor("w", GGML_TYPE_F32, {1}, bytes_of(std::vector<float>{2.5f})).write(path);
}

void write_index_file(const std::filesystem::path& path, const std::string& shard) {
    // The shard name is pasted in without escaping, so it must hold no quotes or backslashes. The
    // result reads {"weight_map":{"w":"weights.SafeTensors"}}.
    write_file(path, R"({"weight_map":{"w":")" + shard + R"("}})");
}

TEST(OpenTensorSourceTest, the_reader_is_chosen_by_the_file_name_in_any_case) {
    TempFolder folder;
    write_gguf_file(folder / "Model.GGUF");
    write_gguf_file(folder / "model.gguf");
    write_safetensors_file(folder / "weights.SafeTensors");
    write_index_file(folder / "model.safetensors.index.json", "weights.SafeTensors");
    write_index_file(folder / "MODEL.SAFETENSORS.INDEX.JSON", "weights.SafeTensors");
    // The dtype spelling depends on the reader: the GGUF one reports "f32", the safetensors one
    // keeps the header's "F32".
    EXPECT_EQ(open_tensor_source(folder / "Model.GGUF")->info("w").dtype, "f32");
    EXPECT_EQ(open_tensor_source(folder / "model.gguf")->read_f32("w", std::nullopt), std::vector<float>{2.5f});
    EXPECT_EQ(open_tensor_source(folder / "weights.SafeTensors")->info("w").dtype, "F32");
    for (const char* index : {"model.safetensors.index.json", "MODEL.SAFETENSORS.INDEX.JSON"}) {
        const auto source = open_tensor_source(folder / index);
        // The source reports the index file it was opened with, not the shard that holds the
        // bytes.
        EXPECT_EQ(source->path(), folder / index);
        EXPECT_EQ(source->read_f32("w", std::nullopt), std::vector<float>{1.5f});
    }
}

TEST(OpenTensorSourceTest, other_names_are_refused_before_the_file_is_looked_at) {
    TempFolder folder;
    // None of these files exist, so getting the format message shows that the name is judged
    // before anything is opened. In ".gguf" the leading dot starts the stem, so std::filesystem
    // sees no extension.
    for (const char* name : {"index.json", "model.json", "model.gguf.bak", ".gguf", "weights", "model.bin"}) {
        const auto path = folder / name;
        EXPECT_EQ(thrown_message([&] { open_tensor_source(path); }),
                  "unsupported tensor source format: " + path.string());
    }
    std::filesystem::create_directories(folder / "folder");
    EXPECT_EQ(thrown_message([&] { open_tensor_source(folder / "folder"); }),
              "unsupported tensor source format: " + (folder / "folder").string());
    // A missing file with a known extension fails in its reader.
    EXPECT_EQ(thrown_message([&] { open_tensor_source(folder / "absent.gguf"); }),
              "failed to read GGUF tensor source: " + (folder / "absent.gguf").string());
}

TEST(OpenTensorSourceTest, relative_paths_report_their_canonical_form) {
    TempFolder folder;
    write_gguf_file(folder / "model.gguf");
    write_safetensors_file(folder / "model.safetensors");
    // The current folder belongs to the whole process, so it is put back before the checks. The
    // paths must therefore have been resolved while the sources were being opened.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const auto gguf = open_tensor_source("./model.gguf");
    const auto safetensors = open_tensor_source("model.safetensors");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(gguf->path(), folder / "model.gguf");
    EXPECT_EQ(safetensors->path(), folder / "model.safetensors");
}

}  // namespace
}  // namespace engine::assets
