/*
 * Tests how safetensors headers are read and written, and how a tensor's byte range is placed in
 * its file. Most cases build a file by hand from an 8-byte length, a JSON header and data bytes,
 * then compare the parsed header or the exact error text. The writer is checked against literal
 * bytes and by reading its output back. Together the cases fix the layout rules: the header ends
 * in spaces at most, and the tensors cover the data area without gaps or overlaps.
 */
#include "engine/assets/safetensors_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using testing::read_bytes;

// Writes n with the lowest byte first, the order the format uses on disk. For 300 the bytes are
// 0x2c, 0x01 and six zeros.
std::string length_prefix(uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes;
}

// A file with the given header text and `data_bytes` zero bytes of data.
std::filesystem::path header_file(const TempFolder& folder, const std::string& header, size_t data_bytes = 0) {
    // The file name is fixed, so a second call with the same folder overwrites the first file.
    const auto path = folder / "h.safetensors";
    // The length is taken from the header text itself, so it matches even when the JSON is broken,
    // and the errors come from parsing.
    write_file(path, length_prefix(header.size()) + header + std::string(data_bytes, '\0'));
    return path;
}

// The header is loose on purpose: spaces between tokens, a trailing comma in a shape, fields in a
// different order and padding at the end are all accepted. The second "w" is dropped whole, so its
// range [0,2] does not count as an overlap with [0,24].
TEST(SafetensorsFormatTest, headers_with_tensors_and_metadata_are_read) {
    TempFolder folder;
    const auto path = header_file(
        folder,
        R"( { "__metadata__" : {"format":"pt", "k":"v"}, "w" : {"dtype":"F32","shape":[2, 3,],"data_offsets":[0,24]},)"
        R"("s":{"shape":[],"dtype":"I64","data_offsets":[24,32]}, "w":{"dtype":"F16","shape":[1],"data_offsets":[0,2]} }   )",
        32);
    const SafetensorsHeader header = read_safetensors_header(path);
    EXPECT_EQ(header.path, std::filesystem::weakly_canonical(path));
    EXPECT_EQ(header.metadata.at("format"), "pt");
    EXPECT_EQ(header.metadata.at("k"), "v");
    ASSERT_EQ(header.tensors.size(), 2u);
    const SafetensorsEntry& w = header.tensors.at("w");  // the first of two equal names stays
    EXPECT_EQ(w.dtype, "F32");
    EXPECT_EQ(w.shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(w.begin, 0u);
    EXPECT_EQ(w.end, 24u);
    EXPECT_TRUE(header.tensors.at("s").shape.empty());
    // The data begins right after the length and the header, which is the file size less the 32
    // data bytes.
    EXPECT_EQ(header.data_start, 8 + read_bytes(path).size() - 8 - 32);
}

TEST(SafetensorsFormatTest, header_faults_are_named) {
    // An empty message means that the header must be read without an error.
    struct Case {
        std::string header;
        std::string message;
    };
    // The overflow rows matter because a wrapped product looks harmless: 3 * 3074457345618258603
    // is 2^63 + 1, and times 32 that wraps to 32, while 4294967296 squared wraps to 0. Values
    // under "__metadata__" that are not objects are skipped, but their syntax is still checked.
    // Two levels of nesting pass and 100 are refused, which bounds the depth of the skipping code.
    const std::vector<Case> cases = {
        {"", "expected '{'"},
        {"{}  ", ""},
        {R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})", "expected json string"},
        {R"({"w":{"dtype":"F32","data_offsets":[0,4,8]}})", "safetensors data_offsets must contain 2 entries"},
        {R"({"w":{"data_offsets":[8,4]}})", "safetensors data_offsets must be ordered begin <= end: w"},
        {R"({"w":{"data_offsets":[-1,4]}})", "safetensors data_offsets must be non-negative: w"},
        {R"({"w":{"offsets":[0,4]}})", "unsupported safetensors header field: offsets"},
        {R"({"w":{}})", "expected json string"},
        {R"({"w":{"dtype" "F32"}})", "expected ':'"},
        {R"({"w":{"dtype":"F32" "shape":[1]}})", "invalid safetensors tensor object"},
        {R"({"w":{"shape":[1 2]}})", "invalid integer array"},
        {R"({"w":{"shape":[x]}})", "expected integer"},
        {R"({"w":{"shape":[-]}})", "invalid stoll argument"},
        {R"({"w":{"shape":[99999999999999999999]}})", "stoll argument out of range"},
        // Products of sizes that wrap around 64 bits would pass every later byte-size check.
        {R"({"w":{"dtype":"Q8_0","shape":[3,3074457345618258603,32],"data_offsets":[0,0]}})",
         "safetensors tensor shape overflows 64 bits: w"},
        {R"({"w":{"shape":[4294967296,4294967296]}})", "safetensors tensor shape overflows 64 bits: w"},
        {R"({"w":{"shape":[3,-3074457345618258603,32]}})", ""},
        {R"({"w":{"dtype":"F32)", "unterminated json string"},
        {"{\"w\\", "invalid string escape"},
        {R"({"__metadata__":{"n":1}})", "expected json string"},
        {R"({"__metadata__":{"n":"1" "m":"2"}})", "invalid string map object"},
        {R"({"__metadata__":"text" "w"})", "invalid safetensors metadata object"},
        {R"({"__metadata__":[1,{"a":[true,false,null]}]})", ""},
        {R"({"__metadata__":[1,2)", "invalid json array while skipping value"},
        {R"({"__metadata__":{"a" 1}})", "expected ':'"},
        {R"({"__metadata__":)", "unexpected end of json while skipping value"},
        {R"({"__metadata__":nope})", "unsupported json value while skipping"},
        {R"({"__metadata__":)" + std::string(100, '[') + std::string(100, ']') + "}",
         "json value nested too deeply while skipping value"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one header file from being mistaken for another.
        TempFolder folder;
        const auto path = header_file(folder, c.header);
        const std::string message = thrown_message([&] { read_safetensors_header(path); });
        EXPECT_EQ(message, c.message.empty() ? "no error" : c.message) << c.header;
    }
}

TEST(SafetensorsFormatTest, the_header_must_end_where_the_tensor_bytes_begin) {
    // 56 bytes of object and padding, then the 8 bytes of the tensor.
    const std::string object = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // The object is 54 bytes long, so two spaces bring the header to 56.
    const std::string padded = object + std::string(56 - object.size(), ' ');
    // The bytes run from 1 to 8. None is zero, which would end the literal early, and the first is
    // no space, so a header that reaches one byte too far cannot take it for padding.
    const std::string data = "\1\2\3\4\5\6\7\x08";
    // Tensors a and b at the given data offsets, in a header padded to 104 bytes.
    const auto two_tensors = [](const std::string& a, const std::string& b) {
        // With ranges of five characters such as [0,4] the object is 103 bytes and gets one space.
        // Much longer ranges would make the subtraction below wrap around.
        const std::string object = R"({"a":{"dtype":"U8","shape":[],"data_offsets":)" + a +
                                   R"(},"b":{"dtype":"U8","shape":[],"data_offsets":)" + b + "}}";
        return object + std::string(104 - object.size(), ' ');
    };
    struct Case {
        std::string what;
        std::string bytes;
        std::string message;  // before ": <path>"; empty when the file is read
    };
    // The named tensor is the one that breaks a walk ordered by begin, then by end. For [0,4] and
    // [2,6], b starts at 2 although bytes up to 4 are taken, so b is named. For [0,8] and [0,4]
    // the shorter b comes first, so a is named. Ranges are compared with each other and with the
    // data area, not with dtype and shape: a U8 scalar over four bytes passes here.
    const std::vector<Case> cases = {
        {"the true length", length_prefix(56) + padded + data, ""},
        {"no padding", length_prefix(object.size()) + object + data, ""},
        // The cut byte is padding, so the header still parses; every tensor would be read a byte late.
        {"one byte short", length_prefix(55) + padded + data,
         "safetensors data area is 9 bytes but its tensors end at byte 8"},
        {"one byte long", length_prefix(57) + padded + data,
         "safetensors header holds more than spaces after its closing brace"},
        {"a line feed after the object",
         length_prefix(56) + object + "\n" + std::string(55 - object.size(), ' ') + data,
         "safetensors header holds more than spaces after its closing brace"},
        {"a second object", length_prefix(56) + object + "{}" + std::string(54 - object.size(), ' ') + data,
         "safetensors header holds more than spaces after its closing brace"},
        {"bytes after the last tensor", length_prefix(56) + padded + data + "tail",
         "safetensors data area is 12 bytes but its tensors end at byte 8"},
        {"a cut last tensor", length_prefix(56) + padded + data.substr(0, 5),
         "safetensors data area is 5 bytes but its tensors end at byte 8"},
        {"data and no tensors", length_prefix(8) + "{}      " + data,
         "safetensors data area is 8 bytes but its tensors end at byte 0"},
        {"two tensors in turn", length_prefix(104) + two_tensors("[0,4]", "[4,8]") + data, ""},
        {"two tensors in turn, the later one named first", length_prefix(104) + two_tensors("[4,8]", "[0,4]") + data,
         ""},
        {"an empty tensor between two", length_prefix(104) + two_tensors("[0,0]", "[0,8]") + data, ""},
        {"two tensors sharing bytes", length_prefix(104) + two_tensors("[0,4]", "[2,6]") + data.substr(0, 6),
         "safetensors tensor b shares bytes with another tensor"},
        {"one tensor inside another", length_prefix(104) + two_tensors("[0,8]", "[0,4]") + data,
         "safetensors tensor a shares bytes with another tensor"},
        {"bytes between two tensors", length_prefix(104) + two_tensors("[0,2]", "[4,8]") + data,
         "safetensors data area holds bytes of no tensor before b"},
        {"bytes before the first tensor", length_prefix(104) + two_tensors("[2,6]", "[6,8]") + data,
         "safetensors data area holds bytes of no tensor before a"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const auto path = folder / "h.safetensors";
        write_file(path, c.bytes);
        const std::string message = thrown_message([&] { read_safetensors_header(path); });
        // These errors come with the path attached, unlike the parsing errors in the test before,
        // which are compared bare.
        EXPECT_EQ(message, c.message.empty() ? "no error" : c.message + ": " + path.string()) << c.what;
    }
}

TEST(SafetensorsFormatTest, escapes_are_kept_as_the_escaped_byte) {
    TempFolder folder;
    const auto path = header_file(folder, R"({"a\"b\\c\nd":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})");
    const SafetensorsHeader header = read_safetensors_header(path);
    ASSERT_EQ(header.tensors.size(), 1u);
    EXPECT_EQ(header.tensors.begin()->first, "a\"b\\cnd");
}

TEST(SafetensorsFormatTest, header_lengths_are_checked_against_the_file_before_allocating) {
    TempFolder folder;
    const auto path = folder / "x.safetensors";
    // Seven bytes cannot hold the 8-byte length.
    write_file(path, "1234567");
    EXPECT_EQ(thrown_message([&] { read_safetensors_header(path); }),
              "failed to read safetensors header length: " + path.string());
    // The length promises 64 bytes, but only two follow it.
    write_file(path, length_prefix(64) + "{}");
    EXPECT_EQ(thrown_message([&] { read_safetensors_header(path); }),
              "failed to read safetensors header: " + path.string());
    // A length near 2^64 would ask for exabytes; it is refused from the file size alone.
    write_file(path, length_prefix(~uint64_t{0}) + "{}");
    EXPECT_EQ(thrown_message([&] { read_safetensors_header(path); }),
              "failed to read safetensors header: " + path.string());
    // The file is stretched so that 8 bytes plus the claimed length fit inside it. Only the size
    // limit is left to refuse the header, which separates this error from the one above.
    write_file(path, length_prefix(kMaxSafetensorsHeaderBytes + 1) + "{}");
    std::filesystem::resize_file(path, kMaxSafetensorsHeaderBytes + 16);
    EXPECT_EQ(thrown_message([&] { read_safetensors_header(path); }),
              "safetensors header is too large: " + path.string());
    const auto missing = folder / "missing.safetensors";
    EXPECT_EQ(thrown_message([&] { read_safetensors_header(missing); }),
              "failed to open safetensors file: " + missing.string() +
                  "; the file may be missing, malformed, or placed in the wrong location");
}

TEST(SafetensorsFormatTest, the_writer_lays_tensors_out_back_to_back) {
    TempFolder folder;
    const auto one = folder / "one.safetensors";
    write_safetensors(one, {RawTensor{TensorInfo{"w", "F32", {2, 3}}, std::vector<uint8_t>(24, 1)}});
    const std::string text = R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})";
    // The size is pinned because the expected padding rests on it: 57 bytes of text and 7 spaces
    // make 64, a multiple of 8.
    ASSERT_EQ(text.size(), 57u);
    EXPECT_EQ(read_bytes(one), length_prefix(64) + text + std::string(7, ' ') + std::string(24, '\1'));

    // Neither folder exists yet, so the writer has to create both.
    const auto two = folder / "nested" / "deeper" / "two.safetensors";
    // The first tensor ends at byte 12, and the I64 one starts right there. Padding goes into the
    // header only, never between these tensors, even where a value is left off an 8-byte boundary.
    write_safetensors(two, {RawTensor{TensorInfo{"a", "U8", {12}}, std::vector<uint8_t>(12, 2)},
                            RawTensor{TensorInfo{"b\nc", "I64", {}}, std::vector<uint8_t>(8, 3)}});
    const SafetensorsHeader header = read_safetensors_header(two);
    EXPECT_EQ(header.tensors.at("a").begin, 0u);
    EXPECT_EQ(header.tensors.at("a").end, 12u);
    const SafetensorsEntry& b = header.tensors.at("bnc");  // the escape's letter stands for the line feed
    EXPECT_EQ(b.begin, 12u);
    EXPECT_EQ(b.end, 20u);
    EXPECT_EQ((header.data_start - 8) % 8, 0u);
    EXPECT_EQ(std::filesystem::file_size(two), header.data_start + 20);
    // Looks for the two characters backslash and n, so the line feed must have been escaped in the
    // file and not written raw.
    EXPECT_NE(read_bytes(two).find(R"("b\nc")"), std::string::npos);
}

TEST(SafetensorsFormatTest, the_writer_refuses_bad_lists_before_creating_anything) {
    TempFolder folder;
    const auto path = folder / "refused" / "x.safetensors";
    struct Case {
        std::vector<RawTensor> tensors;
        std::string message;
    };
    // Each list is refused for its names, dtypes or dimensions, so these checks have to run over
    // the list before any output is made.
    const std::vector<Case> cases = {
        {{}, "safetensors writer requires at least one tensor"},
        {{RawTensor{TensorInfo{"", "F32", {1}}, {}}}, "safetensors writer received an unnamed tensor or dtype"},
        {{RawTensor{TensorInfo{"w", "", {1}}, {}}}, "safetensors writer received an unnamed tensor or dtype"},
        {{RawTensor{TensorInfo{"w", "F32", {1}}, {}}, RawTensor{TensorInfo{"w", "F32", {1}}, {}}},
         "safetensors writer received duplicate tensor: w"},
        {{RawTensor{TensorInfo{"w", "F32", {2, -1}}, {}}}, "safetensors writer received negative shape dimension: w"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] { write_safetensors(path, c.tensors); }), c.message);
    }
    // Even the parent folder must be absent, so a refused call leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "refused"));
}

TEST(SafetensorsFormatTest, tensor_bytes_must_lie_inside_the_file) {
    SafetensorsHeader header;
    // The data starts at 72, so a tensor over bytes 0 to 8 ends at file byte 80. A file of 80
    // bytes just holds it and one of 79 does not.
    header.data_start = 72;
    const SafetensorsEntry inside{"w", "F32", {2}, 0, 8};
    EXPECT_EQ(locate_safetensors_bytes(header, inside, 80), 72u);
    EXPECT_EQ(thrown_message([&] { locate_safetensors_bytes(header, inside, 79); }),
              "tensor data range is out of bounds: w");
    // Added to 72, the end 2^64 - 1 wraps to 71, which would pass a plain comparison with 80.
    const SafetensorsEntry huge{"h", "F32", {2}, ~uint64_t{0} - 4, ~uint64_t{0}};
    EXPECT_EQ(thrown_message([&] { locate_safetensors_bytes(header, huge, 80); }),
              "tensor data range is out of bounds: h");
    // The file is shorter than data_start, so an unsigned 10 - 72 would wrap to a huge amount of
    // room.
    EXPECT_EQ(thrown_message([&] { locate_safetensors_bytes(header, inside, 10); }),
              "tensor data range is out of bounds: w");
}

}  // namespace
}  // namespace engine::assets
