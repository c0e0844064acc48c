// Greedy CTC decoding and SenseVoice's text rules. The tables are function-local statics, so
// their one-time initialisation is thread-safe.
#include "models/sense_asr/sense_asr_decoding.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace engine::community_models::sense_asr {
namespace {

// Turns a matrix of scores into a transcript in two steps: greedy_ctc_decode picks one id per row
// through best_token and collapses them, then sense_asr_ids_to_text looks the ids up in the
// vocabulary, reads the language from the tags and tidies the spaces. sense_asr_query_prompt
// serves the step before, building the tokens handed to the encoder. The dump functions only
// format ids and scores as text and leave the printing to the caller.
constexpr int64_t kLogitsDumpLines = 50;
constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// Narrower than known_language_tags: "fr" can be recognised as a tag in the output but has no id
// here, so asking for it gives 0, the same as "auto".
const std::unordered_map<std::string, int32_t>& query_language_ids() {
    static const std::unordered_map<std::string, int32_t> table{{"auto", 0}, {"zh", 3},  {"en", 4},       {"yue", 7},
                                                                {"ja", 11},  {"ko", 12}, {"nospeech", 13}};
    return table;
}

const std::unordered_set<std::string>& known_language_tags() {
    static const std::unordered_set<std::string> names{"auto", "zh", "en", "yue", "ja", "ko", "nospeech", "pt",
                                                       "ru",   "es", "it", "fr",  "de", "nl", "pl",       "tr",
                                                       "ar",   "hi", "vi", "th",  "id", "ms", "fa"};
    return names;
}

}  // namespace

std::vector<int32_t> sense_asr_query_prompt(const std::vector<int32_t>& default_tokens, const std::string& language,
                                            InverseTextNormalization itn) {
    std::vector<int32_t> prompt = default_tokens;
    // Entries 0 to 3 are written by index below, so a shorter list is returned as it came, and
    // language and itn then have no effect.
    if (prompt.size() < 4) {
        return prompt;
    }
    const auto& languages = query_language_ids();
    const auto found = languages.find(language);
    prompt[0] = found == languages.end() ? 0 : found->second;
    prompt[1] = 1;
    prompt[2] = 2;
    // With "en" and ITN on, the first four entries become 4, 1, 2, 14; later entries keep their
    // defaults.
    prompt[3] = itn == InverseTextNormalization::on ? 14 : 15;
    return prompt;
}

int32_t best_token(const SenseVoiceMatrix& scores, int64_t row) {
    // Rows lie one after another, cols values each. The row is not checked here, so the caller
    // must pass one in range.
    const float* values = scores.values.data() + row * scores.cols;
    int32_t best = 0;
    for (int64_t c = 1; c < scores.cols; ++c) {
        if (values[c] > values[best]) {
            best = static_cast<int32_t>(c);
        }
    }
    return best;
}

std::vector<int32_t> greedy_ctc_decode(const SenseVoiceMatrix& scores, int64_t blank_id) {
    std::vector<int32_t> ids;
    if (scores.rows <= 0 || scores.cols <= 0) {
        return ids;
    }
    ids.reserve(static_cast<size_t>(scores.rows));
    // No column is -1, so the first row is never taken for a repeat.
    int64_t previous = -1;
    for (int64_t p = 0; p < scores.rows; ++p) {
        const int32_t best = best_token(scores, p);
        if (best != previous && best != blank_id) {
            ids.push_back(best);
        }
        // Updated on blanks and repeats too: with blank 0, the best tokens 5 5 0 5 give 5 5,
        // because the blank ends the run.
        previous = best;
    }
    return ids;
}

std::string format_ids_dump(int64_t positions, const std::vector<int32_t>& ids) {
    std::string line = "ids(" + std::to_string(positions) + "):";
    for (const int32_t id : ids) {
        line += ' ';
        line += std::to_string(id);
    }
    line += '\n';
    return line;
}

std::string format_logits_dump(const SenseVoiceMatrix& scores, int64_t first) {
    std::string text;
    const int64_t begin = std::max<int64_t>(first, 0);
    char line[96];
    // The row count is tested first, so a start saturated at INT64_MAX ends the loop before the
    // sum is computed and could overflow.
    for (int64_t p = begin; p < scores.rows && p < begin + kLogitsDumpLines; ++p) {
        const int32_t best = best_token(scores, p);
        std::snprintf(line, sizeof(line), "frame %lld: argmax=%d (%.4f)\n", static_cast<long long>(p), best,
                      static_cast<double>(scores.values[static_cast<size_t>(p * scores.cols + best)]));
        text += line;
    }
    return text;
}

int64_t parse_dump_start(const char* text) {
    std::string_view rest(text == nullptr ? "" : text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Digits build a positive value and the sign is applied last: "-12x" gives -12, which
    // format_logits_dump then raises to 0.
    int64_t value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') {
            break;
        }
        // Saturate: a start beyond any position count prints nothing either way.
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

DecodedText sense_asr_ids_to_text(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab,
                                  KeepTags keep_tags) {
    DecodedText decoded;
    if (vocab.empty()) {
        return decoded;
    }
    const auto& languages = known_language_tags();
    for (const int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= vocab.size()) {
            continue;
        }
        const std::string& piece = vocab[static_cast<size_t>(id)];
        if (piece.size() >= 2 && piece[0] == '<' && piece[1] == '|') {
            // "<|en|>" has six characters, so substr(2, 2) leaves "en". A piece under four
            // characters has no room for a closing pair, so only its opening is cut.
            const std::string name = piece.size() >= 4 ? piece.substr(2, piece.size() - 4) : piece.substr(2);
            if (decoded.language.empty() && languages.count(name) != 0) {
                decoded.language = name;
            }
            if (keep_tags == KeepTags::on) {
                decoded.text += piece;
            }
            continue;
        }
        decoded.text += piece;
    }
    // Works on the joined text, so a word mark whose three bytes are spread over several pieces is
    // still found.
    std::string cleaned;
    cleaned.reserve(decoded.text.size());
    for (size_t i = 0; i < decoded.text.size();) {
        if (decoded.text.compare(i, kWordMark.size(), kWordMark) == 0) {
            cleaned += ' ';
            i += kWordMark.size();
        } else {
            cleaned += decoded.text[i++];
        }
    }
    const size_t first = cleaned.find_first_not_of(' ');
    // Empty or all-space text gives npos, and substr would throw on it.
    if (first == std::string::npos) {
        cleaned.clear();
    } else {
        cleaned = cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
    }
    decoded.text = std::move(cleaned);
    return decoded;
}

}  // namespace engine::community_models::sense_asr
