/*
 * Checks the text helpers: cutting text into chunks, splitting and counting UTF-8 characters,
 * trimming white space and reading a whole file. Non-ASCII input is spelled as byte escapes, so
 * the tests do not depend on the source file's encoding. Failures are compared by message, and "no
 * error" stands for a call that threw nothing. The UTF-8 functions receive a label from the caller
 * and begin their messages with it.
 */
#include "engine/core/text_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::core {
namespace {

using engine::testing::thrown_message;
using Chunks = std::vector<std::string>;

struct ChunkCase {
    std::string text;
    // The largest chunk length in characters, which a single longer word may exceed.
    int64_t budget;
    Chunks expected;
};

TEST(TextChunking, texts_are_cut_at_sentence_then_clause_marks_within_the_budget) {
    const ChunkCase cases[] = {
        {"Hello there. How are you today?", 12, {"Hello there.", "How are you", "today?"}},
        {"So we, in fact, did it. Then more words", 23, {"So we, in fact, did it.", "Then more words"}},
        {"I see, you know what I mean", 16, {"I see,", "you know what I", "mean"}},
        {"One, two three four five", 15, {"One, two three", "four five"}},
        // Inner white space is kept as it was.
        {"Hello\tthere.\nHow are  you today?", 12, {"Hello\tthere.", "How are  you", "today?"}},
        // Ideographic and full-width marks break like ASCII ones; only a word's last character counts.
        {"aa bb\xE3\x80\x82 cc dd ee", 12, {"aa bb\xE3\x80\x82", "cc dd ee"}},
        {"aa bb\xEF\xBC\x8C cc dd ee", 12, {"aa bb\xEF\xBC\x8C", "cc dd ee"}},
        {"aa bb.) cc dd ee", 12, {"aa bb.) cc", "dd ee"}},
        // The budget counts characters, not bytes.
        {"h\xC3\xA9llo w\xC3\xB6rld \xC3\xB1u", 11, {"h\xC3\xA9llo w\xC3\xB6rld", "\xC3\xB1u"}},
        {"  abcd efghi \n", 10, {"abcd efghi"}},
        {"ab cd " + std::string(40, 'x') + " ef gh", 10, {"ab cd", std::string(40, 'x'), "ef gh"}},
        // A word is never split, whatever its length.
        {"a\xE3\x80\x82"
         "b",
         2,
         {"a\xE3\x80\x82"
          "b"}},
        {" \t\r\n ", 5, {}},
        {"", 5, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_text_into_chunks(c.text, c.budget), c.expected) << "\"" << c.text << "\" budget " << c.budget;
    }
}

TEST(TextChunking, bad_budgets_and_bad_utf8_are_rejected) {
    EXPECT_EQ(thrown_message<std::runtime_error>([] { split_text_into_chunks("some text", 0); }),
              "text chunk budget must be positive");
    EXPECT_EQ(thrown_message<std::runtime_error>([] { split_text_into_chunks("some text", -3); }),
              "text chunk budget must be positive");
    // The budget is far larger than the text, so validation has to happen even when nothing needs
    // cutting.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { split_text_into_chunks("ab \x80 cd", 100); }),
              "text chunk contains invalid UTF-8");
}

TEST(Utf8, characters_carry_their_byte_ranges) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e acute, euro sign, emoji
    const std::vector<Utf8Char> chars = split_utf8(text, "label");
    // Stops the test on a wrong count, because the loop below indexes a table of four entries.
    ASSERT_EQ(chars.size(), 4u);
    // Ranges are half open and count bytes: widths of 1, 2, 3 and 4 put the euro sign at 3 to 6
    // and end the text at 10.
    const std::size_t bounds[][2] = {{0, 1}, {1, 3}, {3, 6}, {6, 10}};
    for (std::size_t i = 0; i < chars.size(); ++i) {
        EXPECT_EQ(chars[i].begin, bounds[i][0]);
        EXPECT_EQ(chars[i].end, bounds[i][1]);
        EXPECT_EQ(chars[i].bytes, text.substr(bounds[i][0], bounds[i][1] - bounds[i][0]));
    }
    EXPECT_EQ(count_utf8_chars(text, "label"), 4u);
    EXPECT_TRUE(split_utf8("", "label").empty());
}

TEST(Utf8, only_the_structure_is_validated) {
    struct Case {
        std::string bytes;
        std::string error;  // empty: accepted
    };
    // The lead byte sets the expected length: C3 announces two bytes but 28 is no continuation
    // byte, and E2 announces three where only two exist. 80 and F8 cannot start a character. The
    // last three have a correct byte pattern, so they pass although strict UTF-8 forbids their
    // values.
    const Case cases[] = {
        {"\xC3\x28", "label contains invalid UTF-8 continuation byte"},
        {"\xE2\x82", "label contains truncated UTF-8"},
        {"ok\xF0\x9F\x98", "label contains truncated UTF-8"},
        {"\x80", "label contains invalid UTF-8"},
        {"\xF8\x80\x80\x80\x80", "label contains invalid UTF-8"},
        {"\xC0\x80", ""},          // overlong NUL
        {"\xED\xA0\x80", ""},      // surrogate
        {"\xF7\xBF\xBF\xBF", ""},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { split_utf8(c.bytes, "label"); }),
                  c.error.empty() ? "no error" : c.error);
        // Counting must accept and reject the same input as splitting, with the same messages.
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { count_utf8_chars(c.bytes, "label"); }),
                  c.error.empty() ? "no error" : c.error);
    }
    EXPECT_EQ(count_utf8_chars("\xC0\x80", "label"), 1u);
}

TEST(TrimWhitespace, only_outer_c_locale_white_space_is_removed) {
    // Blanks inside the text stay, and a text of white space alone becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"  inner text\t\r\n", "inner text"},
        {" \t \t", ""},
        {"", ""},
        {"\v\fx\v\f", "x"},
        // A no-break space is an ordinary character.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(trim_whitespace(text), expected);
    }
}

TEST(ReadTextFile, returns_every_byte_unchanged) {
    const engine::testing::TempFolder folder;
    // The explicit length is needed because the content holds a null byte, where construction from
    // a plain literal would stop. The byte order mark and the CR LF pair show that nothing is
    // stripped or translated.
    const std::string content("\xEF\xBB\xBFline one\r\nline\0two\n", 21);
    const auto path = folder.write("file.txt", content);
    EXPECT_EQ(read_text_file(path), content);
}

TEST(ReadTextFile, a_missing_file_or_a_folder_cannot_be_read) {
    const engine::testing::TempFolder folder;
    const auto missing = folder / "missing.txt";
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_text_file(missing); }),
              "failed to open text file: " + missing.string());
    // On some platforms a folder can be opened as a stream and fails only when read, yet the
    // caller must see the same message as for a missing file.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_text_file(folder.path()); }),
              "failed to open text file: " + folder.path().string());
}

}  // namespace
}  // namespace engine::core
