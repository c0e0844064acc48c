/*
 * Checks how embedded side files are read out of a GGUF file and how they are unpacked into a
 * per-user cache folder. Test models are built with `GgufFile`, written to a temporary folder and
 * handed to `read_gguf_sidecars`, which gives names and bytes in memory, or to
 * `materialize_gguf_sidecars`, which writes them to disk and returns the folder. The reading tests
 * need no environment, while the cache tests share a fixture that redirects `XDG_CACHE_HOME`
 * before the first call. Refusals are compared by exact message in nearly every case, so rewording
 * an error breaks these tests.
 */
#include "engine/assets/gguf_embedded_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "engine/assets/tests/gguf_test_files.h"
#include "engine/core/text_utils.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::write_file;
using test_files::GgufFile;
namespace fs = std::filesystem;

std::string sidecar_error(const fs::path& path) {
    return engine::testing::thrown_message([&] { read_gguf_sidecars(path); });
}

// Builds the layout in which names and contents are two parallel string arrays. Their lengths are
// deliberately not compared here, because the malformed count case passes two names with three
// contents.
GgufFile text_layout(const std::vector<std::string>& names, const std::vector<std::string>& contents) {
    GgufFile file;
    file.set_strings("mellorin.embedded_files.names", names).set_strings("mellorin.embedded_files.contents", contents);
    return file;
}

// Points the per-user cache at a private test folder for the life of the fixture.
class SidecarCache : public ::testing::Test {
protected:
    // The last argument of 1 replaces a value already in the environment. The folder exists by
    // now, since gtest constructs the fixture's members before it calls `SetUp`.
    void SetUp() override { ASSERT_EQ(::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1), 0); }
    void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

    // Spells out the expected cache location independently of the code under test. Each model's
    // own folder is a direct child of this one.
    fs::path gguf_root() const { return folder_ / "cache" / "mellorin" / "mellorin-gguf"; }

    TempFolder folder_;
};

TEST(GgufSidecars, names_are_stored_in_normal_form_with_their_contents) {
    TempFolder folder;
    // Each name exercises one rule: `.` parts and doubled slashes vanish, a backslash becomes a
    // slash, and `a/../b` collapses to `b`. Joining name and bytes below also proves that order
    // and pairing survive.
    const fs::path path =
        text_layout({"tokenizer.model", "conf/./model.yaml", "conf//x.json", "conf\\y.json", "a/../b"},
                    {"t", "m", "x", "y", "b"})
            .write(folder / "m.gguf");
    const std::vector<EmbeddedSidecar> sidecars = read_gguf_sidecars(path);
    std::vector<std::string> names;
    for (const EmbeddedSidecar& sidecar : sidecars) {
        names.push_back(sidecar.name + "=" + sidecar.bytes);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tokenizer.model=t", "conf/model.yaml=m", "conf/x.json=x",
                                               "conf/y.json=y", "b=b"}));
    // A file without the sidecar keys is valid and gives an empty list, not an error.
    EXPECT_TRUE(read_gguf_sidecars(GgufFile().set_u32("x", 1).write(folder / "none.gguf")).empty());
}

TEST(GgufSidecars, unsafe_names_are_refused) {
    TempFolder folder;
    // `a/../../x` reduces to `../x` and so leaves the folder, and `\x` turns into the absolute
    // `/x` once its backslash is converted. The acceptable name `ok` comes first, which shows that
    // one bad name refuses the whole file.
    for (const std::string name : {"", "../x", "a/../../x", "/etc/x", "\\x"}) {
        const fs::path path = text_layout({"ok", name}, {"1", "2"}).write(folder / "m.gguf");
        EXPECT_EQ(sidecar_error(path), "GGUF contains an unsafe embedded sidecar name: " + name) << name;
    }
}

TEST(GgufSidecars, binary_layout_takes_byte_ranges_of_the_data) {
    TempFolder folder;
    // The explicit length of 5 keeps the zero byte and the `e` after it; construction from the
    // literal alone would stop at `abc`.
    const std::string data("abc\0e", 5);
    // Two names need three offsets, and file i covers offsets[i] up to offsets[i+1]. Here `a` gets
    // bytes 0 to 3 and `b` gets the empty range 3 to 3. The two bytes after the last offset are
    // tolerated, and the text contents are ignored when the binary keys exist.
    const fs::path path = GgufFile()
                              .set_strings("mellorin.embedded_files.names", {"a", "b"})
                              .set_u64s("mellorin.embedded_files.offsets", {0, 3, 3})
                              .set_bytes("mellorin.embedded_files.data", data)
                              .set_strings("mellorin.embedded_files.contents", {"ignored", "ignored"})
                              .write(folder / "m.gguf");
    const std::vector<EmbeddedSidecar> sidecars = read_gguf_sidecars(path);
    ASSERT_EQ(sidecars.size(), 2u);
    EXPECT_EQ(sidecars[0].bytes, "abc");
    EXPECT_EQ(sidecars[1].bytes, "");
}

TEST(GgufSidecars, malformed_layouts_are_refused) {
    TempFolder folder;
    const std::string data = "12345";
    // With five data bytes, the offsets 0, 4, 3 run backwards and 0, 3, 6 end one byte too far, so
    // both fail as ranges. Two offsets for two names, or offsets without data, already fail as
    // metadata. The last two cases break the text layout: unequal counts, and contents without
    // names.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {GgufFile()
             .set_strings("mellorin.embedded_files.names", {"a", "b"})
             .set_u64s("mellorin.embedded_files.offsets", {0, 4, 3})
             .set_bytes("mellorin.embedded_files.data", data)
             .write(folder / "decreasing.gguf"),
         "GGUF embedded sidecar byte range is invalid"},
        {GgufFile()
             .set_strings("mellorin.embedded_files.names", {"a", "b"})
             .set_u64s("mellorin.embedded_files.offsets", {0, 3, 6})
             .set_bytes("mellorin.embedded_files.data", data)
             .write(folder / "past_end.gguf"),
         "GGUF embedded sidecar byte range is invalid"},
        {GgufFile()
             .set_strings("mellorin.embedded_files.names", {"a", "b"})
             .set_u64s("mellorin.embedded_files.offsets", {0, 3})
             .set_bytes("mellorin.embedded_files.data", data)
             .write(folder / "short_offsets.gguf"),
         "GGUF embedded binary sidecar metadata is invalid"},
        {GgufFile()
             .set_strings("mellorin.embedded_files.names", {"a"})
             .set_u64s("mellorin.embedded_files.offsets", {0, 3})
             .write(folder / "no_data.gguf"),
         "GGUF embedded binary sidecar metadata is invalid"},
        {text_layout({"a", "b"}, {"1", "2", "3"}).write(folder / "count.gguf"),
         "GGUF embedded sidecar metadata is invalid"},
        {GgufFile().set_strings("mellorin.embedded_files.contents", {"1"}).write(folder / "no_names.gguf"),
         "GGUF embedded sidecar metadata is invalid"},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(sidecar_error(path), message) << path;
    }
    // The text starts with the GGUF magic, so a check of the first four bytes alone would not
    // catch it.
    const fs::path broken = write_file(folder / "broken.gguf", "GGUF but not really");
    EXPECT_EQ(sidecar_error(broken), "failed to read GGUF metadata: " + broken.string());
}

TEST_F(SidecarCache, files_are_written_once_into_a_private_per_user_folder) {
    const fs::path model =
        text_layout({"config.yaml", "conf/labels.txt"}, {"a: 1\n", "yes\nno\n"}).write(folder_ / "pkg" / "model.gguf");
    const fs::path cache = materialize_gguf_sidecars(model);
    EXPECT_EQ(cache.parent_path(), gguf_root());
    EXPECT_EQ(core::read_text_file(cache / "config.yaml"), "a: 1\n");
    EXPECT_EQ(core::read_text_file(cache / "conf" / "labels.txt"), "yes\nno\n");
    // `lstat` describes a link itself and not its target, so a link in place of one of these
    // folders would not pass as its target. The mask keeps the permission bits and drops the file
    // type.
    for (const fs::path& private_folder : {gguf_root().parent_path(), gguf_root(), cache}) {
        struct stat info {};
        ASSERT_EQ(::lstat(private_folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << private_folder;
    }
    // The three expected entries are `config.yaml`, the folder `conf` and `conf/labels.txt`; a
    // leftover temporary file would raise the count.
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 3u) << "no temporary file may stay behind";

    // An unchanged model reuses its folder and rewrites nothing; a damaged cached file is written again.
    const auto written = fs::last_write_time(cache / "config.yaml");
    // The replacement is 8 bytes against the original 7, so it differs in length as well as
    // content.
    write_file(cache / "conf" / "labels.txt", "tampered");
    EXPECT_EQ(materialize_gguf_sidecars(model), cache);
    EXPECT_EQ(fs::last_write_time(cache / "config.yaml"), written);
    EXPECT_EQ(core::read_text_file(cache / "conf" / "labels.txt"), "yes\nno\n");

    // A changed model file gets a folder of its own.
    fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(10));
    // Only the modification time was moved, by ten seconds, so the choice of folder depends on
    // that time even when the bytes stay the same.
    EXPECT_NE(materialize_gguf_sidecars(model), cache);
}

TEST_F(SidecarCache, a_cache_folder_that_others_could_write_or_a_link_is_not_trusted) {
    const fs::path model = text_layout({"a.txt"}, {"a"}).write(folder_ / "model.gguf");
    fs::create_directories(gguf_root());
    // Opens the existing folder to everyone (0777), which must lead to a refusal instead of a
    // silent repair.
    fs::permissions(gguf_root(), fs::perms::all);
    try {
        materialize_gguf_sidecars(model);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "unsafe GGUF sidecar cache folder: " + gguf_root().string());
    }
    // The real folder has to go first, because a link cannot be created at a path that is already
    // taken. The empty target afterwards proves that nothing was written through the link.
    fs::remove_all(gguf_root());
    fs::create_directories(folder_ / "elsewhere");
    fs::create_directory_symlink(folder_ / "elsewhere", gguf_root());
    EXPECT_THROW(materialize_gguf_sidecars(model), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(folder_ / "elsewhere"));
}

TEST_F(SidecarCache, model_without_embedded_files_or_with_a_dot_name_cannot_be_materialized) {
    // Reading such a file gives an empty list, but unpacking it is an error, since there would be
    // nothing to put in a folder.
    const fs::path plain = GgufFile().set_u32("x", 1).write(folder_ / "plain.gguf");
    try {
        materialize_gguf_sidecars(plain);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "GGUF does not contain embedded model sidecars: " + plain.string());
    }
    // `a/..` reduces to `.`, which names the cache folder itself. The expected message is that of
    // the writing step and not the one for refused names, so this name gets past the reader.
    const fs::path dot = text_layout({"a/.."}, {"x"}).write(folder_ / "dot.gguf");
    try {
        materialize_gguf_sidecars(dot);
        FAIL();
    } catch (const std::runtime_error& error) {
        // `rfind` with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("failed to materialize GGUF sidecar: ", 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace engine::assets
