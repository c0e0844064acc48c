/*
 * Exercises the asset registry on real files in temporary folders: ids are bound to files or to
 * namespaces of a packed GGUF file, then looked up as paths, parsed configs or tensor sources.
 * Failures are compared by their exact message, and lookups after a refused registration show that
 * the earlier entry survives. For tensor sources, comparing pointers shows what is shared, while
 * comparing values shows that a view reads its own namespace.
 */
#include "engine/assets/asset_registry.h"

#include <gtest/gtest.h>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using testing::bytes_of;
using testing::GgufWriter;

// A packed GGUF file with the namespaces "encoder" and "decoder".
fs::path write_packed_gguf(const fs::path& path) {
    // Both tensors end in "w" but differ in length and values, so a view that reads the wrong
    // namespace is noticed.
    GgufWriter()
        .tensor("encoder/w", GGML_TYPE_F32, {2}, bytes_of(std::vector<float>{1, 2}))
        .tensor("decoder/w", GGML_TYPE_F32, {3}, bytes_of(std::vector<float>{3, 4, 5}))
        .write(path);
    return path;
}

TEST(AssetRegistry, files_are_checked_and_kept_in_canonical_form) {
    TempFolder folder;
    write_file(folder / "config.json", R"({"rate": 16000})");
    fs::create_directories(folder / "sub");
    AssetRegistry registry(folder / "sub" / "..");
    // The root is returned as it was given, detour included, whereas the file path below comes
    // back without its `sub/..`.
    EXPECT_EQ(registry.model_root(), folder / "sub" / "..");

    registry.add_file("config", folder / "sub" / ".." / "config.json");
    EXPECT_TRUE(registry.has_file("config"));
    EXPECT_EQ(registry.file_path("config"), folder / "config.json");
    EXPECT_EQ(registry.read_json("config").at("rate").as_number(), 16000);

    EXPECT_EQ(thrown_message([&] { registry.add_file("", folder / "config.json"); }),
              "asset resource id must not be empty");
    // A directory exists on disk but is no file, so it gets the same message as a missing path.
    EXPECT_EQ(thrown_message([&] { registry.add_file("dir", folder / "sub"); }),
              "asset resource file does not exist: " + (folder / "sub").string());
    write_file(folder / "other.json", "{}");
    EXPECT_EQ(thrown_message([&] { registry.add_file("config", folder / "other.json"); }),
              "duplicate asset resource id: config");
    // The refused duplicate must not have replaced the first path.
    EXPECT_EQ(registry.file_path("config"), folder / "config.json");
    EXPECT_FALSE(registry.has_file("dir"));
    EXPECT_EQ(thrown_message([&] { registry.file_path("absent"); }), "missing asset resource: absent");
}

TEST(AssetRegistry, model_files_are_relative_to_a_required_root) {
    TempFolder folder;
    write_file(folder / "labels.txt", "a\nb\n");
    AssetRegistry rooted(folder.path());
    rooted.add_model_file("labels", "labels.txt");
    EXPECT_EQ(rooted.file_path("labels"), folder / "labels.txt");

    // Braces are needed: with parentheses this line would declare a function.
    AssetRegistry unrooted{fs::path()};
    // The id is empty as well, so the message also pins the order: the root is checked before the
    // id.
    EXPECT_EQ(thrown_message([&] { unrooted.add_model_file("", "labels.txt"); }),
              "asset model_root is required for model-relative resources");
}

TEST(AssetRegistry, yaml_resources_are_parsed_into_configs) {
    TempFolder folder;
    write_file(folder / "config.yaml", "model:\n  dim: 8\n");
    AssetRegistry registry(folder.path());
    registry.add_file("config", folder / "config.yaml");
    // The dotted key walks into the nested mapping.
    EXPECT_EQ(registry.read_yaml("config").get_int("model.dim"), 8);
    EXPECT_EQ(thrown_message([&] { registry.read_yaml("nothing"); }), "missing asset resource: nothing");
}

TEST(AssetRegistry, each_tensor_file_is_opened_once_and_shared) {
    TempFolder folder;
    const fs::path packed = write_packed_gguf(folder / "packed.gguf");
    AssetRegistry registry(folder.path());
    registry.add_file("weights", packed);
    // Another id and another spelling of the same path; both must lead to the one open source.
    registry.add_file("alias", folder / "." / "packed.gguf");
    // An empty namespace stands for the whole file, so no view is made and the pointer equals that
    // of "weights".
    registry.add_tensor_resource("whole", packed, "");
    registry.add_tensor_resource("encoder", packed, "encoder");
    // Slashes around a namespace are ignored.
    registry.add_tensor_resource("decoder", packed, "/decoder/");
    // Registering an unknown namespace succeeds; the failure comes when its source is first asked
    // for.
    registry.add_tensor_resource("missing", packed, "nope");
    EXPECT_TRUE(registry.has_file("encoder"));

    const std::shared_ptr<TensorSource> weights = registry.tensor_source("weights");
    EXPECT_EQ(registry.tensor_source("weights"), weights);
    EXPECT_EQ(registry.tensor_source("alias"), weights);
    EXPECT_EQ(registry.tensor_source("whole"), weights);

    const std::shared_ptr<TensorSource> encoder = registry.tensor_source("encoder");
    const std::shared_ptr<TensorSource> decoder = registry.tensor_source("decoder");
    EXPECT_NE(encoder, weights);
    EXPECT_NE(encoder, decoder);
    EXPECT_EQ(encoder->read_f32("w", std::nullopt), (std::vector<float>{1, 2}));
    EXPECT_EQ(decoder->read_f32("w", std::nullopt), (std::vector<float>{3, 4, 5}));
    // Namespace views are cached too, so a second request returns the same object.
    EXPECT_EQ(registry.tensor_source("encoder"), encoder);

    // Asking twice shows that a failed opening leaves nothing behind that would change the second
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(thrown_message([&] { registry.tensor_source("missing"); }),
                  "packed GGUF namespace does not exist: nope");
    }
    EXPECT_EQ(thrown_message([&] { registry.tensor_source("unregistered"); }), "missing asset resource: unregistered");
    // Plain files and tensor resources share one set of ids.
    EXPECT_EQ(thrown_message([&] { registry.add_tensor_resource("weights", packed, "encoder"); }),
              "duplicate asset resource id: weights");
}

TEST(AssetRegistry, sources_outlive_the_registry_and_moves_keep_the_cache) {
    TempFolder folder;
    const fs::path packed = write_packed_gguf(folder / "packed.gguf");
    // Declared after the folder, so the source is destroyed before it.
    std::shared_ptr<TensorSource> kept;
    {
        AssetRegistry registry(folder.path());
        registry.add_tensor_resource("encoder", packed, "encoder");
        kept = registry.tensor_source("encoder");
        AssetRegistry moved = std::move(registry);
        // The moved-to registry must return the cached source; opening the file again would give
        // another pointer.
        EXPECT_EQ(moved.tensor_source("encoder"), kept);
    }
    // Both registries are gone here, so the view must itself keep alive what it reads from.
    EXPECT_EQ(kept->read_f32("w", std::nullopt), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace engine::assets
