// Small text services shared across the server: whole-file reads, white-space trimming, structural
// UTF-8 validation and splitting, and the chunker that cuts long texts for synthesis at word
// boundaries. White space is what the C library's isspace reports in the "C" locale (space, \t, \n,
// \v, \f, \r); multi-byte spaces are ordinary characters. All functions are pure apart from
// read_text_file's file access, and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine::core {

// The whole file as bytes (binary mode, no line-end or byte-order-mark handling).
// Throws "failed to open text file: " + path when it cannot be opened.
std::string read_text_file(const std::filesystem::path& path);

// The text without its leading and trailing white space; inner white space stays.
std::string trim_whitespace(std::string text);
// The same, as a view into `text`.
std::string_view trim_whitespace_view(std::string_view text);

// The text with ASCII letters in lower case and every other byte unchanged, whatever the locale.
std::string ascii_lower(std::string_view text);

// One UTF-8 character of a text; `bytes` views the text passed to split_utf8.
struct Utf8Char {
    std::size_t begin = 0;  // byte offset of the first byte
    std::size_t end = 0;    // byte offset just past the last byte
    std::string_view bytes;
};

// Only the structure is checked (lead byte, length, continuation bytes): overlong forms, surrogates
// and values above U+10FFFF pass. Failures name `label`: label + " contains invalid UTF-8",
// " contains truncated UTF-8" or " contains invalid UTF-8 continuation byte".
std::vector<Utf8Char> split_utf8(std::string_view text, std::string_view label);
std::size_t count_utf8_chars(std::string_view text, std::string_view label);

// One word found by the chunker: a maximal run of characters that are not white space.
struct TextWord {
    std::size_t first = 0;     // index of its first character
    std::size_t last_end = 0;  // index just past its last character
    std::size_t byte_begin = 0;
    std::size_t byte_end = 0;
    bool sentence_end = false;  // the last character is . ! ? or a full-width / ideographic one
    bool clause_end = false;    // the last character is , : ; or a full-width / ideographic one
};

// Cuts the trimmed text into chunks of at most `budget_chars` characters (counted from a chunk's
// first to its last character, inner white space included), preferring to end a chunk after a
// sentence mark, then after a clause mark. A word is never split, so a word longer than the budget
// is a chunk of its own. Throws "text chunk budget must be positive" for a budget below 1 and the
// UTF-8 errors of split_utf8 with the label "text chunk". White space only gives no chunks.
std::vector<std::string> split_text_into_chunks(std::string_view text, int64_t budget_chars);

}  // namespace engine::core
