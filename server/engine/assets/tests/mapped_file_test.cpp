/*
 * Checks that read_binary_file returns a MappedFile holding the exact bytes found on disk. The
 * tests write into a temporary folder, read the file back and compare through contents. The other
 * cases cover empty and missing input, a device that has no size, moves between objects, and a
 * file whose name is removed while its bytes are still in use.
 */
#include "engine/assets/mapped_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;

// Takes the length from size() and not from a terminator, so zero bytes inside a file are compared
// as well.
std::string contents(const MappedFile& file) {
    return std::string(reinterpret_cast<const char*>(file.data()), file.size());
}

TEST(MappedFileTest, a_file_reads_back_byte_for_byte) {
    TempFolder folder;
    std::string bytes(70000, '\0');
    // The multiplier 31 is odd, so 256 bytes in a row take 256 different values (7, 38, 69, ...)
    // and a shifted or dropped byte shows up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    write_file(folder / "data.bin", bytes);
    const MappedFile file = read_binary_file(folder / "data.bin");
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(contents(file), bytes);
}

TEST(MappedFileTest, an_empty_file_gives_an_empty_mapping) {
    TempFolder folder;
    write_file(folder / "empty.bin", "");
    const MappedFile file = read_binary_file(folder / "empty.bin");
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(file.size(), 0u);
    EXPECT_TRUE(MappedFile{}.empty());
}

TEST(MappedFileTest, missing_files_and_folders_cannot_be_opened) {
    TempFolder folder;
    const auto missing = folder / "missing.bin";
    EXPECT_EQ(thrown_message([&] { read_binary_file(missing); }), "failed to open binary file: " + missing.string());
    EXPECT_EQ(thrown_message([&] { read_binary_file(folder.path()); }),
              "failed to open binary file: " + folder.path().string());
}

TEST(MappedFileTest, a_file_without_a_size_is_read_through_the_stream) {
    // /dev/null is no regular file, so it is not mapped: the stream reads its (empty) content.
    const MappedFile file = read_binary_file("/dev/null");
    EXPECT_TRUE(file.empty());
}

TEST(MappedFileTest, moves_hand_over_the_bytes_and_leave_the_source_empty) {
    TempFolder folder;
    write_file(folder / "a.bin", "first file");
    MappedFile a = read_binary_file(folder / "a.bin");
    MappedFile b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(contents(b), "first file");

    b = MappedFile{};
    EXPECT_EQ(b.size(), 0u);

    MappedFile c = read_binary_file(folder / "a.bin");
    // The alias makes the next line a move onto itself. An assignment that dropped the target's
    // bytes before looking at the source would lose them here.
    MappedFile& same = c;
    c = std::move(same);
    EXPECT_EQ(contents(c), "first file");
}

TEST(MappedFileTest, the_mapping_outlives_the_file_name) {
    TempFolder folder;
    write_file(folder / "gone.bin", "still here");
    const MappedFile file = read_binary_file(folder / "gone.bin");
    // On POSIX systems removing the name leaves the data alive while a mapping still refers to it.
    std::filesystem::remove(folder / "gone.bin");
    EXPECT_EQ(contents(file), "still here");
}

}  // namespace
}  // namespace engine::assets
