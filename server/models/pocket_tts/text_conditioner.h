// Text preparation for FlowLM: a chunk of request text is normalised (trimmed, line breaks and runs of
// spaces folded, the package's optional semicolon and short-input rules), tokenised with the package's
// SentencePiece model and turned into rows of the FlowLM text embedding table.
//
// The first-letter capitalisation and the final-period rule look at the first and last Unicode
// character (letter, number and case classes of Unicode, from the engine's own tables, so the same on
// every host), so "élan" is capitalised and "café" gets its period like "cafe"; every other rule works
// on ASCII bytes. Runs on the session's thread; reads only
// the shared, immutable assets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

struct TextPrompt {
    std::string text;                // the prepared text that was tokenised
    std::vector<int32_t> token_ids;  // SentencePiece ids of `text`
    std::vector<float> embeddings;   // token count x hidden_size, row i = table row token_ids[i]
};

// What a short input is padded with in front, when the package asks for it.
inline constexpr std::string_view kShortInputPadding = "        ";  // eight spaces

// The normalisation alone. Throws "PocketTTS text prompt cannot be empty" for empty or white-space text.
std::string normalize_prompt_text(std::string text, bool remove_semicolons, bool pad_with_spaces_for_short_inputs);

// Whether the text given to TextConditioner::prepare still needs normalising (a text on its own), or is a
// chunk cut from a text normalised as a whole, which must not get a sentence start or end of its own.
enum class PromptText { raw, prepared };

// The chunks a request's text is spoken in: the text is prepared once, as a whole, and cut afterwards
// (split_text_for_generation with the tokenizer's counts), so only its own start and end get a capital and
// a final period, never the places where it is cut; a short input's padding goes in front of the first
// chunk. Empty or white-space text gives no chunks. Throws the chunker's messages.
std::vector<std::string> prepare_text_chunks(const PocketTTSAssets& assets, std::string_view text,
                                             int64_t budget_chars);

class TextConditioner {
public:
    explicit TextConditioner(int64_t hidden_size) : hidden_size_(hidden_size) {}

    // Throws "PocketTTS text prompt cannot be empty", "PocketTTS tokenizer pieces are not loaded", the
    // tokenizer's messages, "PocketTTS embedding table must have shape [vocab, hidden_size]" and
    // "PocketTTS token id is out of range for embedding table".
    TextPrompt prepare(const PocketTTSAssets& assets, const assets::HostTensor& embedding_table, std::string_view text,
                       PromptText form = PromptText::raw) const;

    int64_t hidden_size() const { return hidden_size_; }

private:
    int64_t hidden_size_;
};

}  // namespace engine::models::pocket_tts
