/*
 * Takes request text to FlowLM embedding rows in two stages. prepare_text_chunks normalises the
 * whole text once and cuts it; TextConditioner::prepare then tokenises one piece and copies a
 * table row for each token. Pieces from the first stage go into the second as
 * PromptText::prepared, otherwise each would get a capital and period of its own. The UTF-8
 * helpers serve the rules for the first and last character, while trimming, folding and word
 * counting work byte by byte.
 */
#include "models/pocket_tts/text_conditioner.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "engine/core/log.h"
#include "engine/core/text_utils.h"
#include "engine/core/unicode_classes.h"
#include "models/pocket_tts/text_chunks.h"

namespace engine::models::pocket_tts {
namespace {

// The comparison is strict: four words are still padded, five are not.
constexpr size_t kShortInputWords = 5;

bool is_c_space(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// One decoded character: its code point and byte length; empty for malformed UTF-8.
struct DecodedChar {
    char32_t code_point = 0;
    size_t length = 0;
};

// The lead byte's high bits give the length and its low bits the start of the value; each
// continuation byte adds six bits. For "é" (C3 A9), 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
// begin must lie inside the text, as the lead byte is read without a check.
std::optional<DecodedChar> decode_at(std::string_view text, size_t begin) {
    const auto lead = static_cast<unsigned char>(text[begin]);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return DecodedChar{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is rejected before the loop reads its continuation
    // bytes.
    if (begin + length > text.size()) {
        return std::nullopt;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[begin + i]);
        if ((byte & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    return DecodedChar{value, length};
}

// The last character: step back over continuation bytes to its lead byte.
std::optional<DecodedChar> decode_last(std::string_view text) {
    // The text must not be empty, or the subtraction wraps; normalize_prompt_text has thrown on
    // blank input before it calls this. The loop steps back at most three bytes, as a UTF-8
    // character has at most four.
    size_t begin = text.size() - 1;
    while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
        --begin;
    }
    std::optional<DecodedChar> decoded = decode_at(text, begin);
    // The character has to end exactly at the text's end: C3 A9 A9 decodes to two bytes from C3,
    // leaves one over and counts as malformed.
    if (!decoded || begin + decoded->length != text.size()) {
        return std::nullopt;
    }
    return decoded;
}

// The inverse of decode_at: the limits are the largest values that fit 7, 11 and 16 payload bits,
// so 0xE9 takes two bytes, C3 A9.
std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Counts the steps from space to non-space, so leading, trailing and repeated spaces add nothing.
// Only ASCII spaces separate words.
size_t count_words(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = is_c_space(static_cast<unsigned char>(c));
        words += (!space && !in_word) ? 1 : 0;
        in_word = !space;
    }
    return words;
}

}  // namespace

// The order matters: trimming puts real characters at both ends for the capital and period rules,
// and padding comes last because it would hide the first letter. With semicolons removed, "
// hello;\n world" becomes "Hello, world.", and its two words then earn the padding if asked for.
std::string normalize_prompt_text(std::string text, bool remove_semicolons, bool pad_with_spaces_for_short_inputs) {
    const std::runtime_error empty("PocketTTS text prompt cannot be empty");
    size_t begin = 0;
    while (begin < text.size() && is_c_space(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && is_c_space(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    if (begin == end) {
        throw empty;
    }
    text = text.substr(begin, end - begin);

    std::string folded;
    folded.reserve(text.size());
    for (char c : text) {
        // Line breaks become spaces before the run check, so "\r\n" folds to one space. Tabs
        // inside the text stay as they are.
        const char mapped = (c == '\r' || c == '\n') ? ' ' : (remove_semicolons && c == ';') ? ',' : c;
        if (mapped == ' ' && !folded.empty() && folded.back() == ' ') {
            continue;
        }
        folded += mapped;
    }

    if (const std::optional<DecodedChar> first = decode_at(folded, 0); first) {
        const char32_t upper = core::unicode_simple_upper(first->code_point);
        if (upper != first->code_point) {
            // Replaces the old character's byte length, since the upper-case form may be encoded
            // in a different number of bytes.
            folded.replace(0, first->length, encode_utf8(upper));
        }
    }
    // A text that ends in punctuation, or in malformed UTF-8, keeps its end unchanged.
    if (const std::optional<DecodedChar> last = decode_last(folded);
        last && core::is_unicode_letter_or_number(last->code_point)) {
        folded += '.';
    }
    if (pad_with_spaces_for_short_inputs && count_words(folded) < kShortInputWords) {
        folded.insert(0, std::string(kShortInputPadding));
    }
    return folded;
}

std::vector<std::string> prepare_text_chunks(const PocketTTSAssets& assets, std::string_view text,
                                             int64_t budget_chars) {
    // Blank text returns early here because normalize_prompt_text would throw on it.
    if (core::trim_whitespace_view(text).empty()) {
        return {};
    }
    const std::string prepared =
        normalize_prompt_text(std::string(text), assets.remove_semicolons, assets.pad_with_spaces_for_short_inputs);
    const auto& vocabulary = assets.tokenizer_vocabulary;
    // Counts with the same tokenizer and vocabulary as TextConditioner::prepare, so the token
    // limit is measured in the units the model gets.
    std::vector<std::string> chunks = split_text_for_generation(
        prepared, budget_chars,
        [&vocabulary](std::string_view piece) { return encode_with_sentencepiece(vocabulary, piece).size(); });
    // The chunker trims every chunk, the padding of the text's start included.
    if (prepared.starts_with(kShortInputPadding) && !chunks.empty()) {
        // Normalised text begins with a non-space character, so eight leading spaces can only be
        // the padding.
        chunks.front().insert(0, kShortInputPadding);
    }
    return chunks;
}

TextPrompt TextConditioner::prepare(const PocketTTSAssets& assets, const assets::HostTensor& embedding_table,
                                    std::string_view text, PromptText form) const {
    const auto start = std::chrono::steady_clock::now();
    if (text.empty()) {
        throw std::runtime_error("PocketTTS text prompt cannot be empty");
    }
    TextPrompt prompt;
    prompt.text = form == PromptText::prepared ? std::string(text)
                                               : normalize_prompt_text(std::string(text), assets.remove_semicolons,
                                                                       assets.pad_with_spaces_for_short_inputs);
    if (assets.tokenizer_vocabulary.empty()) {
        throw std::runtime_error("PocketTTS tokenizer pieces are not loaded");
    }
    prompt.token_ids = encode_with_sentencepiece(assets.tokenizer_vocabulary, prompt.text);
    // The row offsets below are multiples of hidden_size_, so a table of another width would be
    // read at the wrong places.
    if (embedding_table.shape.rank != 2 || embedding_table.shape.at(1) != hidden_size_) {
        throw std::runtime_error("PocketTTS embedding table must have shape [vocab, hidden_size]");
    }
    const int64_t vocab = embedding_table.shape.at(0);
    const auto row_size = static_cast<size_t>(hidden_size_);
    prompt.embeddings.resize(prompt.token_ids.size() * row_size);
    for (size_t i = 0; i < prompt.token_ids.size(); ++i) {
        const int32_t id = prompt.token_ids[i];
        // Checked while the id is still signed: a negative id cast to size_t would become a huge
        // offset.
        if (id < 0 || id >= vocab) {
            throw std::runtime_error("PocketTTS token id is out of range for embedding table");
        }
        // Rows lie one after another: with a hidden size of 1024, id 3 starts at float 3072.
        const float* row = embedding_table.values.data() + static_cast<size_t>(id) * row_size;
        std::copy(row, row + row_size, prompt.embeddings.begin() + static_cast<std::ptrdiff_t>(i * row_size));
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    core::log_timing("pocket_tts.text.prepare_ms", elapsed.count());
    return prompt;
}

}  // namespace engine::models::pocket_tts
