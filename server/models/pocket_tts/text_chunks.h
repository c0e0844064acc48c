// The chunks a request text is spoken in. The text is first cut at word boundaries into chunks of at most
// the budget of UTF-8 characters (preferring sentence, then clause ends). The model reads only about 50
// tokens per chunk reliably (longer chunks can skip words), and the memory of a chunk grows with its
// tokens, so a chunk that holds more tokens than that is cut again: between sentences, then between
// clauses (full-width and ideographic marks count, with or without a space after them), then between
// words, and, in a run with no boundary at all, between characters, packing as much as fits. Every chunk
// holds at most the token limit, unless a single character alone is over it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::models::pocket_tts {

inline constexpr int64_t kDefaultTextChunkChars = 256;
inline constexpr int64_t kMaxChunkTokens = 50;

// `count_tokens` gives the token count of a piece of text. Throws the chunker's messages ("text chunk budget must be
// positive", invalid UTF-8).
std::vector<std::string> split_text_for_generation(std::string_view text, int64_t budget_chars,
                                                   const std::function<size_t(std::string_view)>& count_tokens,
                                                   int64_t max_tokens = kMaxChunkTokens);

}  // namespace engine::models::pocket_tts
