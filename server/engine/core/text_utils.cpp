// The chunker works on views into one trimmed copy of the input: one list of characters, one of
// words, and the chunk texts, with no allocation per character.
#include "engine/core/text_utils.h"

#include <array>
#include <cctype>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>

namespace engine::core {
namespace {

bool is_space_byte(char byte) {
    return std::isspace(static_cast<unsigned char>(byte)) != 0;
}

// The length of the character that starts with `lead`, or 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead <= 0x7F) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 0;
}

// Validates the character at `offset` and returns its length in bytes.
std::size_t checked_char_length(std::string_view text, std::size_t offset, std::string_view label) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[offset]));
    if (length == 0) {
        throw std::runtime_error(std::string(label) + " contains invalid UTF-8");
    }
    if (length > text.size() - offset) {
        throw std::runtime_error(std::string(label) + " contains truncated UTF-8");
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[offset + i]) & 0xC0) != 0x80) {
            throw std::runtime_error(std::string(label) + " contains invalid UTF-8 continuation byte");
        }
    }
    return length;
}

constexpr std::array<std::string_view, 6> kSentenceMarks = {".",           "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81",
                                                            "\xEF\xBC\x9F"};
constexpr std::array<std::string_view, 7> kClauseMarks = {
    ",", ":", ";", "\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9B", "\xEF\xBC\x9A"};

template <std::size_t N>
bool is_one_of(std::string_view character, const std::array<std::string_view, N>& marks) {
    for (std::string_view mark : marks) {
        if (character == mark) return true;
    }
    return false;
}

std::vector<TextWord> find_words(const std::vector<Utf8Char>& chars) {
    std::vector<TextWord> words;
    std::size_t index = 0;
    while (index < chars.size()) {
        if (chars[index].bytes.size() == 1 && is_space_byte(chars[index].bytes[0])) {
            ++index;
            continue;
        }
        TextWord word;
        word.first = index;
        while (index < chars.size() && !(chars[index].bytes.size() == 1 && is_space_byte(chars[index].bytes[0]))) {
            ++index;
        }
        word.last_end = index;
        word.byte_begin = chars[word.first].begin;
        word.byte_end = chars[index - 1].end;
        // Only the last character counts: "end.)" does not end a sentence.
        word.sentence_end = is_one_of(chars[index - 1].bytes, kSentenceMarks);
        word.clause_end = is_one_of(chars[index - 1].bytes, kClauseMarks);
        words.push_back(word);
    }
    return words;
}

// Index just past the last word of the chunk that starts at word `d`.
std::size_t chunk_end_word(const std::vector<TextWord>& words, std::size_t d, int64_t budget_chars) {
    const std::size_t n = words.size();
    std::size_t i = d;
    while (i < n && static_cast<int64_t>(words[i].last_end - words[d].first) <= budget_chars) {
        ++i;
    }
    const std::size_t v = i == d ? d + 1 : i;
    if (v == n || v == d + 1) {
        return v;
    }
    // A break after the chunk's first word would only be taken when nothing more fits, so the look-back
    // stops at word d + 1.
    for (std::size_t k = v - 1; k > d; --k) {
        if (words[k].sentence_end) return k + 1;
    }
    for (std::size_t k = v - 1; k > d; --k) {
        if (words[k].clause_end) return k + 1;
    }
    return v;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
    const std::string failure = "failed to open text file: " + path.string();
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error(failure);
    }
    // A folder opens as a file here but fails on the first read; it cannot be read as text either.
    try {
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        throw std::runtime_error(failure);
    }
}

std::string trim_whitespace(std::string text) {
    const std::string_view trimmed = trim_whitespace_view(text);
    return std::string(trimmed);
}

std::string_view trim_whitespace_view(std::string_view text) {
    while (!text.empty() && is_space_byte(text.back())) {
        text.remove_suffix(1);
    }
    while (!text.empty() && is_space_byte(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::size_t count_utf8_chars(std::string_view text, std::string_view label) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += checked_char_length(text, offset, label)) {
        ++count;
    }
    return count;
}

std::vector<Utf8Char> split_utf8(std::string_view text, std::string_view label) {
    std::vector<Utf8Char> chars;
    chars.reserve(count_utf8_chars(text, label));
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t length = checked_char_length(text, offset, label);
        chars.push_back(Utf8Char{offset, offset + length, text.substr(offset, length)});
        offset += length;
    }
    return chars;
}

std::vector<std::string> split_text_into_chunks(std::string_view text, int64_t budget_chars) {
    if (budget_chars < 1) {
        throw std::runtime_error("text chunk budget must be positive");
    }
    const std::string trimmed = trim_whitespace(std::string(text));
    if (trimmed.empty()) {
        return {};
    }
    const std::vector<Utf8Char> chars = split_utf8(trimmed, "text chunk");
    if (static_cast<int64_t>(chars.size()) <= budget_chars) {
        return {trimmed};
    }
    const std::vector<TextWord> words = find_words(chars);
    std::vector<std::string> chunks;
    for (std::size_t d = 0; d < words.size();) {
        const std::size_t t = chunk_end_word(words, d, budget_chars);
        std::string chunk =
            trim_whitespace(trimmed.substr(words[d].byte_begin, words[t - 1].byte_end - words[d].byte_begin));
        if (!chunk.empty()) {
            chunks.push_back(std::move(chunk));
        }
        d = t;
    }
    return chunks;
}

}  // namespace engine::core
