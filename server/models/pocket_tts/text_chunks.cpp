#include "models/pocket_tts/text_chunks.h"

#include "engine/core/text_utils.h"

namespace engine::models::pocket_tts {
namespace {

using TokenCounter = std::function<size_t(std::string_view)>;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces of `text` that end after one of `marks` followed by white space (the white space stays with the
// next piece and is trimmed later); `marks` empty cuts at every white space.
std::vector<std::string_view> cut_after(std::string_view text, std::string_view marks) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const bool boundary =
            is_space(text[i + 1]) && !is_space(text[i]) && (marks.empty() || marks.find(text[i]) != std::string_view::npos);
        if (boundary) {
            pieces.push_back(text.substr(begin, i + 1 - begin));
            begin = i + 1;
        }
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

void split_by_tokens(std::string_view text, const TokenCounter& count_tokens, int64_t max_tokens, int level,
                     std::vector<std::string>& out) {
    static constexpr std::string_view kLevels[] = {".!?", ",;:", ""};
    const std::string_view trimmed = core::trim_whitespace_view(text);
    if (trimmed.empty()) {
        return;
    }
    if (static_cast<int64_t>(count_tokens(trimmed)) <= max_tokens || level >= 3) {
        out.emplace_back(trimmed);
        return;
    }
    const std::vector<std::string_view> pieces = cut_after(trimmed, kLevels[level]);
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
