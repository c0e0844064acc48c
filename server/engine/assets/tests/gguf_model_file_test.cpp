/*
 * Checks how a path given by a user is turned into a model location, and how a model spec embedded
 * in GGUF metadata is read. The tests go from listing GGUF files in a folder, through choosing the
 * one that stands for the model, to `resolve_gguf_model_file`, which combines that choice with a
 * root folder. When the chosen file carries embedded files, the root becomes their cache folder,
 * so that test sets `XDG_CACHE_HOME` first. Each test builds its own files in a temporary folder.
 */
#include "engine/assets/gguf_model_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "engine/assets/tests/gguf_test_files.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::write_file;
using test_files::GgufFile;
namespace fs = std::filesystem;

std::string error_of(const fs::path& path) {
    return engine::testing::thrown_message([&] { read_gguf_embedded_model_spec(path); });
}

TEST(GgufModelFile, listing_keeps_regular_gguf_files_in_name_order) {
    TempFolder folder;
    GgufFile().write(folder / "b.gguf");
    // The upper-case extension must be accepted too, while the folder `x.gguf` created below must
    // be skipped despite its name.
    GgufFile().write(folder / "a.GGUF");
    write_file(folder / "c.safetensors", "x");
    fs::create_directories(folder / "x.gguf");
    EXPECT_EQ(list_gguf_files(folder.path()), (std::vector<fs::path>{folder / "a.GGUF", folder / "b.gguf"}));
    // A missing folder, or a path that is a file, gives an empty list and does not throw.
    EXPECT_TRUE(list_gguf_files(folder / "missing").empty());
    EXPECT_TRUE(list_gguf_files(folder / "b.gguf").empty());
}

TEST(GgufModelFile, model_gguf_stands_for_a_folder_of_several) {
    TempFolder folder;
    GgufFile().write(folder / "a.gguf");
    // A lone GGUF file is chosen whatever its name. With `a.gguf` and `b.gguf` the choice is
    // ambiguous and the result is empty, until a `model.gguf` settles it.
    EXPECT_EQ(find_model_gguf(folder.path()), folder / "a.gguf");
    GgufFile().write(folder / "b.gguf");
    EXPECT_FALSE(find_model_gguf(folder.path()).has_value());
    GgufFile().write(folder / "model.gguf");
    EXPECT_EQ(find_model_gguf(folder.path()), folder / "model.gguf");
    EXPECT_FALSE(find_model_gguf(folder / "missing").has_value());
}

TEST(GgufModelFile, embedded_spec_is_read_from_its_three_keys) {
    TempFolder folder;
    const fs::path path = GgufFile().embed_spec("demo", "{\"family\":\"demo\"}").write(folder / "m.gguf");
    const std::optional<EmbeddedModelSpec> spec = read_gguf_embedded_model_spec(path);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->family, "demo");
    EXPECT_EQ(spec->json, "{\"family\":\"demo\"}");
    // A file with none of the spec keys gives an empty optional; a file with just some of them is
    // an error, as the next test shows.
    EXPECT_FALSE(read_gguf_embedded_model_spec(GgufFile().set_u32("other", 1).write(folder / "none.gguf")));
}

TEST(GgufModelFile, malformed_embedded_spec_metadata_is_refused) {
    TempFolder folder;
    // The version must be stored as a 32-bit unsigned value: 1 as i32 or u64 is refused although
    // the number is right. In the `v2` case the second `set_u32` replaces the version written by
    // `embed_spec`, so type and keys are valid and the number alone is at fault.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {GgufFile().set_string("mellorin.model_spec.json", "{}").write(folder / "only_json.gguf"),
         "GGUF embedded model spec metadata is invalid"},
        {GgufFile()
             .set_i32("mellorin.model_spec.version", 1)
             .set_string("mellorin.model_spec.family", "demo")
             .set_string("mellorin.model_spec.json", "{}")
             .write(folder / "i32_version.gguf"),
         "GGUF embedded model spec metadata is invalid"},
        {GgufFile()
             .set_u64("mellorin.model_spec.version", 1)
             .set_string("mellorin.model_spec.family", "demo")
             .set_string("mellorin.model_spec.json", "{}")
             .write(folder / "u64_version.gguf"),
         "GGUF embedded model spec metadata is invalid"},
        {GgufFile().embed_spec("demo", "{}").set_u32("mellorin.model_spec.version", 2).write(folder / "v2.gguf"),
         "unsupported GGUF embedded model spec version: 2"},
        {GgufFile().embed_spec("", "{}").write(folder / "no_family.gguf"), "GGUF embedded model spec is empty"},
        {GgufFile().embed_spec("demo", "").write(folder / "no_json.gguf"), "GGUF embedded model spec is empty"},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(error_of(path), message) << path;
    }
    const fs::path not_gguf = write_file(folder / "broken.gguf", "not a gguf file");
    EXPECT_EQ(error_of(not_gguf), "failed to read GGUF metadata: " + not_gguf.string());
}

TEST(GgufModelFile, resolving_a_model_path_gives_its_root_and_gguf_file) {
    TempFolder folder;
    const fs::path plain = GgufFile().write(folder / "plain" / "weights.gguf");
    GgufModelLocation location = resolve_gguf_model_file(plain, "model.gguf");
    EXPECT_EQ(location.root, folder / "plain");
    EXPECT_EQ(location.gguf_file, plain);

    // `plain/./..` is normalized to the temporary folder itself. That folder has no GGUF file
    // directly in it, and the one inside `plain` is not found, so the search does not descend.
    location = resolve_gguf_model_file(folder / "plain" / "." / "..", "model.gguf");
    EXPECT_EQ(location.root, folder.path());
    EXPECT_FALSE(location.gguf_file.has_value());

    location = resolve_gguf_model_file(folder / "plain", "model.gguf");
    EXPECT_EQ(location.root, folder / "plain");
    EXPECT_EQ(location.gguf_file, plain);

    // An existing file of another format still resolves to its parent folder, but without a GGUF
    // file.
    const fs::path weights = write_file(folder / "st" / "model.safetensors", "x");
    location = resolve_gguf_model_file(weights, "model.gguf");
    EXPECT_EQ(location.root, folder / "st");
    EXPECT_FALSE(location.gguf_file.has_value());

    try {
        resolve_gguf_model_file(folder / "missing.gguf", "model.gguf");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "model path does not exist: " + (folder / "missing.gguf").string());
    }
}

TEST(GgufModelFile, a_gguf_with_embedded_files_is_rooted_at_their_cache_folder) {
    TempFolder folder;
    // Must come before the resolve call, which unpacks the embedded files below this cache
    // location.
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1), 0);
    const fs::path model = GgufFile()
                               .set_strings("mellorin.embedded_files.names", {"config.yaml"})
                               .set_strings("mellorin.embedded_files.contents", {"a: 1\n"})
                               .write(folder / "pkg" / "model.gguf");
    const GgufModelLocation location = resolve_gguf_model_file(folder / "pkg", "model.gguf");
    EXPECT_EQ(location.gguf_file, model);
    // The root is now the unpacked folder and no longer `pkg`, while `gguf_file` still points at
    // the original model. Code that looks for `config.yaml` beside the root therefore finds the
    // embedded copy.
    EXPECT_EQ(location.root.parent_path(), folder / "cache" / "mellorin" / "mellorin-gguf");
    EXPECT_TRUE(fs::is_regular_file(location.root / "config.yaml"));
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace engine::assets
