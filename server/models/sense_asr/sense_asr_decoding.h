// From CTC scores to text: the query prompt that steers the model (language, inverse text
// normalisation), greedy CTC decoding, token pieces to text with SenseVoice's "<|...|>" tags, and
// the SENSE_ASR_DUMP_IDS / SENSE_ASR_DUMP_LOGITS diagnostics. Pure functions; the two language tables
// are process-wide constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/sense_asr/sense_voice_frontend.h"

namespace engine::community_models::sense_asr {

// The default query tokens with, when there are at least four, entry 0 the language's id (unknown
// texts as auto), entries 1 and 2 fixed, entry 3 14 with ITN and 15 without.
enum class InverseTextNormalization { off, on };
std::vector<int32_t> sense_asr_query_prompt(const std::vector<int32_t>& default_tokens, const std::string& language,
                                            InverseTextNormalization itn);

// Best column of row `row` (lowest column on ties; NaN never wins; 0 when cols < 2).
int32_t best_token(const SenseVoiceMatrix& scores, int64_t row);

// Best token per row, repeats collapsed, blanks dropped (a blank between equal tokens keeps both).
std::vector<int32_t> greedy_ctc_decode(const SenseVoiceMatrix& scores, int64_t blank_id);

// One line "ids(<rows>): <id> <id>..." for SENSE_ASR_DUMP_IDS.
std::string format_ids_dump(int64_t positions, const std::vector<int32_t>& ids);
// Up to 50 lines "frame <p>: argmax=<id> (<score>)" from position `first` (negative: 0).
std::string format_logits_dump(const SenseVoiceMatrix& scores, int64_t first);
// Leading decimal digits of an environment value with an optional sign; none read as 0.
int64_t parse_dump_start(const char* text);

enum class KeepTags { off, on };
struct DecodedText {
    std::string text;      // word marks turned into spaces, outer spaces removed
    std::string language;  // the first known-language tag, else empty
};
// Pieces of `vocab` for `ids` (ids outside the vocabulary skipped); tags dropped unless kept.
DecodedText sense_asr_ids_to_text(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab,
                                  KeepTags keep_tags);

}  // namespace engine::community_models::sense_asr
