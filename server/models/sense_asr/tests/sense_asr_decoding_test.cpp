// Greedy CTC decoding, the query prompt, tag handling and the diagnostic dump formats.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/sense_asr/sense_asr_decoding.h"

namespace sa = engine::community_models::sense_asr;

namespace {

// One row per position, `cols` wide, with the given column scoring highest.
sa::SenseVoiceMatrix scores_with_best(const std::vector<int32_t>& best, int64_t cols) {
    sa::SenseVoiceMatrix scores;
    scores.rows = static_cast<int64_t>(best.size());
    scores.cols = cols;
    scores.values.assign(static_cast<size_t>(scores.rows * cols), 0.0f);
    for (size_t r = 0; r < best.size(); ++r) {
        // Each entry of best must lie in 0..cols-1, or the write lands in another row or outside
        // the buffer. With 8 columns, best[3] = 5 sets index 3 * 8 + 5 = 29.
        scores.values[r * static_cast<size_t>(cols) + static_cast<size_t>(best[r])] = 1.0f;
    }
    return scores;
}

std::vector<std::string> vocab_of(std::vector<std::string> pieces) {
    return pieces;
}

}  // namespace

TEST(SenseAsrDecoding, repeats_collapse_and_a_blank_separates_equal_tokens) {
    // The first two 5s merge into one, the blank 0 ends that run so the next 5 counts again, and
    // the two 7s merge: 5, 5, 7.
    const auto scores = scores_with_best({5, 5, 0, 5, 7, 7}, 8);
    EXPECT_EQ(sa::greedy_ctc_decode(scores, 0), (std::vector<int32_t>{5, 5, 7}));
}

TEST(SenseAsrDecoding, ties_pick_the_lower_column_and_nan_never_wins) {
    sa::SenseVoiceMatrix scores;
    scores.rows = 3;
    scores.cols = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Row 0 ties at 2.0 and gives column 1. Row 1 passes over the NaN in its middle and gives
    // column 2. Row 2 starts with NaN and gives column 0, since no value compares greater than
    // NaN.
    scores.values = {0.0f, 2.0f, 2.0f, 1.0f, nan, 3.0f, nan, 5.0f, 6.0f};
    EXPECT_EQ(sa::best_token(scores, 0), 1);
    EXPECT_EQ(sa::best_token(scores, 1), 2);
    EXPECT_EQ(sa::best_token(scores, 2), 0);
}

TEST(SenseAsrDecoding, empty_scores_decode_to_nothing) {
    EXPECT_TRUE(sa::greedy_ctc_decode(sa::SenseVoiceMatrix{}, 0).empty());
}

TEST(SenseAsrDecoding, query_prompt_follows_language_and_itn) {
    const std::vector<int32_t> defaults{0, 1, 2, 14};
    struct Case {
        std::string language;
        sa::InverseTextNormalization itn;
        std::vector<int32_t> expected;
    };
    // The language sets the first token and the ITN switch the last, 14 for on and 15 for off.
    // "fr" is not known and "EN" has the wrong case, so both give 0.
    const std::vector<Case> cases{
        {"ja", sa::InverseTextNormalization::on, {11, 1, 2, 14}},
        {"fr", sa::InverseTextNormalization::on, {0, 1, 2, 14}},
        {"EN", sa::InverseTextNormalization::on, {0, 1, 2, 14}},
        {"en", sa::InverseTextNormalization::off, {4, 1, 2, 15}},
        {"nospeech", sa::InverseTextNormalization::on, {13, 1, 2, 14}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sa::sense_asr_query_prompt(defaults, c.language, c.itn), c.expected) << c.language;
    }
    // A list of two tokens comes back unchanged, whatever the language and switch.
    EXPECT_EQ(sa::sense_asr_query_prompt({3, 9}, "ja", sa::InverseTextNormalization::off),
              (std::vector<int32_t>{3, 9}));
    // The first four places are all rewritten, the middle two to 1 and 2, and the extra 7 is kept.
    EXPECT_EQ(sa::sense_asr_query_prompt({0, 0, 0, 0, 7}, "zh", sa::InverseTextNormalization::on),
              (std::vector<int32_t>{3, 1, 2, 14, 7}));
}

TEST(SenseAsrDecoding, tags_set_the_first_known_language_and_stay_out_of_the_text) {
    // The bytes E2 96 81 are U+2581, which marks the start of a word. The literals are split
    // before a, b and c because these are hex digits and would be read as part of the \x81 escape.
    const auto vocab =
        vocab_of({"<blank>", "<|zh|>", "<|en|>", "<|HAPPY|>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "<|",
                  "\xE2\x96\x81"
                  "a",
                  "b",
                  "\xE2\x96\x81"
                  "c",
                  "\xE2\x96\x81"});
    struct Case {
        std::vector<int32_t> ids;
        sa::KeepTags keep;
        std::string text;
        std::string language;
    };
    // Ids 7, 8, 9 join to a marked "a", "b" and a marked "c"; markers become spaces and the
    // leading one is dropped, giving "ab c". In {3, 1, 2, 4} the mood tag sets no language, so zh,
    // the first that does, is kept over en. Ids -1 and 99 lie outside the vocabulary and are
    // skipped.
    const std::vector<Case> cases{
        {{2, 4, 5}, sa::KeepTags::off, "hello world", "en"},
        {{2, 4, 5}, sa::KeepTags::on, "<|en|> hello world", "en"},
        {{3, 1, 2, 4}, sa::KeepTags::off, "hello", "zh"},
        {{4, 3, 5}, sa::KeepTags::off, "hello world", ""},
        {{6, 4}, sa::KeepTags::off, "hello", ""},
        {{7, 8, 9}, sa::KeepTags::off, "ab c", ""},
        {{10, 10}, sa::KeepTags::off, "", ""},
        {{-1, 99, 4}, sa::KeepTags::off, "hello", ""},
    };
    for (const Case& c : cases) {
        const sa::DecodedText decoded = sa::sense_asr_ids_to_text(c.ids, vocab, c.keep);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.language, c.language);
    }
    EXPECT_EQ(sa::sense_asr_ids_to_text({1, 2}, {}, sa::KeepTags::on).text, "");
}

TEST(SenseAsrDecoding, dumps_have_the_documented_format) {
    // The number in brackets is the first argument, not the count of ids: 3 is printed although
    // two ids follow.
    EXPECT_EQ(sa::format_ids_dump(3, {7, 9}), "ids(3): 7 9\n");
    EXPECT_EQ(sa::format_ids_dump(2, {}), "ids(2):\n");

    // Sixty rows exceed the limit of 50 lines per dump. A start of -5 begins at frame 0 and prints
    // 50, a start of 55 leaves the five frames 55 to 59, and 60 is past the end.
    const auto scores = scores_with_best(std::vector<int32_t>(60, 2), 4);
    const std::string from_start = sa::format_logits_dump(scores, -5);
    EXPECT_EQ(from_start.substr(0, from_start.find('\n') + 1), "frame 0: argmax=2 (1.0000)\n");
    EXPECT_EQ(std::count(from_start.begin(), from_start.end(), '\n'), 50);
    const std::string tail = sa::format_logits_dump(scores, 55);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 5);
    EXPECT_TRUE(sa::format_logits_dump(scores, 60).empty());

    // A negative start is parsed as it stands; format_logits_dump is what treats it as 0. Text
    // after the leading digits is ignored, and input without digits gives 0.
    EXPECT_EQ(sa::parse_dump_start("-5"), -5);
    EXPECT_EQ(sa::parse_dump_start("12abc"), 12);
    EXPECT_EQ(sa::parse_dump_start("x"), 0);
    EXPECT_EQ(sa::parse_dump_start(""), 0);
}
