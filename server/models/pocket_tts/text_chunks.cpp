#include "models/pocket_tts/text_chunks.h"

#include <algorithm>
#include <array>

#include "engine/core/text_utils.h"

namespace engine::models::pocket_tts {
namespace {

using TokenCounter = std::function<size_t(std::string_view)>;

// A chunk is searched among at most this many characters per allowed token: SentencePiece pieces are
// rarely longer, and a window that fits whole is taken whole, so a chunk stays bounded either way.
constexpr size_t kMaxCharsPerToken = 8;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte offsets just past each UTF-8 character (the chunker has already checked the structure).
std::vector<size_t> char_ends(std::string_view text) {
    std::vector<size_t> ends;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        i += lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ends.push_back(std::min(i, text.size()));
    }
    return ends;
}

// Marks that end a piece of one level. ASCII marks need white space after them ("3.5" and "e.g." stay
// whole); the full-width and ideographic ones end a piece where they stand, since the scripts that use
// them put no space between sentences.
struct LevelMarks {
    std::string_view ascii;
    std::array<std::string_view, 4> wide;
};
constexpr LevelMarks kLevels[] = {
    {".!?", {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", ""}},              // 。！？
    {",;:", {"\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9B", "\xEF\xBC\x9A"}},  // ，、；：
};

// Pieces of `text` that end after a mark of `level` (0 sentences, 1 clauses) or, at level 2, before any
// white space; white space stays with the next piece and is trimmed later.
std::vector<std::string_view> cut_after(std::string_view text, int level) {
    const std::vector<size_t> ends = char_ends(text);
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    size_t char_begin = 0;
    for (size_t c = 0; c + 1 < ends.size(); ++c) {
        const std::string_view current = text.substr(char_begin, ends[c] - char_begin);
        const bool space_follows = is_space(text[ends[c]]);
        bool boundary = false;
        if (level >= 2) {
            boundary = space_follows && !(current.size() == 1 && is_space(current[0]));
        } else {
            const LevelMarks& marks = kLevels[level];
            boundary =
                (current.size() == 1 && space_follows && marks.ascii.find(current[0]) != std::string_view::npos) ||
                std::find(marks.wide.begin(), marks.wide.end(), current) != marks.wide.end();
        }
        if (boundary) {
            pieces.push_back(text.substr(begin, ends[c] - begin));
            begin = ends[c];
        }
        char_begin = ends[c];
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

void add_trimmed(std::string_view piece, std::vector<std::string>& out) {
    const std::string_view trimmed = core::trim_whitespace_view(piece);
    if (!trimmed.empty()) {
        out.emplace_back(trimmed);
    }
}

// A run with no boundary left (a word thousands of letters long, a script written without spaces) is
// cut between characters: each chunk is the longest start of the rest that still fits the token limit,
// found by bisection over a window of bounded size.
void cut_between_characters(std::string_view text, const TokenCounter& count_tokens, int64_t max_tokens,
                            std::vector<std::string>& out) {
    const std::vector<size_t> ends = char_ends(text);
    const size_t window_chars = static_cast<size_t>(std::max<int64_t>(max_tokens, 1)) * kMaxCharsPerToken;
    size_t first = 0;  // index of the chunk's first character
    while (first < ends.size()) {
        const size_t begin = first == 0 ? 0 : ends[first - 1];
        const auto piece = [&](size_t count) { return text.substr(begin, ends[first + count - 1] - begin); };
        size_t low = 1;  // one character is taken even when it alone is over the limit
        size_t high = std::min(ends.size() - first, window_chars);
        while (low < high) {
            const size_t middle = low + (high - low + 1) / 2;
            if (static_cast<int64_t>(count_tokens(piece(middle))) <= max_tokens) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        add_trimmed(piece(low), out);
        first += low;
    }
}

void split_by_tokens(std::string_view text, const TokenCounter& count_tokens, int64_t max_tokens, int level,
                     std::vector<std::string>& out) {
    const std::string_view trimmed = core::trim_whitespace_view(text);
    if (trimmed.empty()) {
        return;
    }
    if (static_cast<int64_t>(count_tokens(trimmed)) <= max_tokens) {
        out.emplace_back(trimmed);
        return;
    }
    if (level >= 3) {
        cut_between_characters(trimmed, count_tokens, max_tokens, out);
        return;
    }
    const std::vector<std::string_view> pieces = cut_after(trimmed, level);
    if (pieces.size() < 2) {
        split_by_tokens(trimmed, count_tokens, max_tokens, level + 1, out);
        return;
    }
    // Greedy packing: extend the current run of pieces while it fits, else close it and start again.
    size_t run_begin = 0;
    size_t run_end = 0;  // pieces [run_begin, run_end) form the run
    auto run_text = [&](size_t end) {
        const char* first = pieces[run_begin].data();
        const char* last = pieces[end - 1].data() + pieces[end - 1].size();
        return std::string_view(first, static_cast<size_t>(last - first));
    };
    while (run_end < pieces.size()) {
        if (run_end > run_begin && static_cast<int64_t>(count_tokens(run_text(run_end + 1))) > max_tokens) {
            split_by_tokens(run_text(run_end), count_tokens, max_tokens, level + 1, out);
            run_begin = run_end;
        }
        ++run_end;
    }
    split_by_tokens(run_text(run_end), count_tokens, max_tokens, level + 1, out);
}

}  // namespace

std::vector<std::string> split_text_for_generation(std::string_view text, int64_t budget_chars,
                                                   const TokenCounter& count_tokens, int64_t max_tokens) {
    std::vector<std::string> chunks;
    for (const std::string& chunk : core::split_text_into_chunks(text, budget_chars)) {
        split_by_tokens(chunk, count_tokens, max_tokens, 0, chunks);
    }
    return chunks;
}

}  // namespace engine::models::pocket_tts
