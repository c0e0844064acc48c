// Text preparation: the normalisation rules (with Unicode first and last characters), and the token
// rows taken from the embedding table with their failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/pocket_tts/text_conditioner.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::thrown_message;

// Eight spaces expected in front of short prompts when the switches are on. In the table below,
// the four words of "Line one line two." get them and the five of "One two three four five." do
// not.
const std::string kPad(8, ' ');

// Each row is one input with its exact output. Bytes that are not valid UTF-8 pass through
// unchanged: "\xff\xfe broken" gains a period but no capital, while "broken \xc3" gains a capital
// but no period.
TEST(TextPreparation, NormalisationRules) {
    const struct {
        const char* input;
        bool switches;
        std::string expected;
    } cases[] = {
        {"  hello world  ", true, kPad + "Hello world."},
        {"Line one\r\nline two", true, kPad + "Line one line two."},
        {"one two three four five", true, "One two three four five."},
        {"wait; what?", true, kPad + "Wait, what?"},
        {"Hi!", true, kPad + "Hi!"},
        {"a\tb", true, kPad + "A\tb."},
        {"a; b", false, "A; b."},
        {"x  y   z 42", false, "X y z 42."},
        // Unicode first and last characters follow the same rules as ASCII ones.
        {"café", false, "Café."},
        {"élan vital", false, "Élan vital."},
        {"über 3", false, "Über 3."},
        {"ça va…", false, "Ça va…"},
        {"日本語", false, "日本語."},
        {"\xff\xfe broken", false, "\xff\xfe broken."},
        {"broken \xc3", false, "Broken \xc3"},
    };
    // Both switches get the same value, so the rows cover both on or both off. With them on,
    // "wait; what?" gets its padding and a comma; with them off, "a; b" keeps its semicolon and
    // gets no padding.
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_prompt_text(c.input, c.switches, c.switches), c.expected) << c.input;
    }
    // Nothing but white space must throw, rather than come back as bare padding or a lone period.
    for (const char* blank : {"", " \t\n", "\r\n"}) {
        EXPECT_EQ(thrown_message([&] { normalize_prompt_text(blank, true, true); }),
                  "PocketTTS text prompt cannot be empty");
    }
}

TEST(TextPreparation, TokensBecomeEmbeddingRows) {
    const auto assets = load_pocket_tts_assets(POCKET_TTS_TINY_PACKAGE, "english");
    const assets::HostTensor& table = assets->host_tensors.conditioner_embedding;
    const TextConditioner conditioner(assets->flow_d_model);
    const TextPrompt prompt = conditioner.prepare(*assets, table, "the boat drifted");
    EXPECT_EQ(prompt.text, "The boat drifted.");
    // Without this check an empty token list would pass the size check and skip the loop below.
    ASSERT_FALSE(prompt.token_ids.empty());
    ASSERT_EQ(prompt.embeddings.size(), prompt.token_ids.size() * 64);
    // Column 7 stands for the whole row. If the second token had id 3, embeddings[71] would have
    // to equal table.values[199], as 1 * 64 + 7 = 71 and 3 * 64 + 7 = 199. The comparison is
    // exact, so rows are copied without scaling.
    for (size_t i = 0; i < prompt.token_ids.size(); ++i) {
        const size_t row = static_cast<size_t>(prompt.token_ids[i]) * 64;
        EXPECT_EQ(prompt.embeddings[i * 64 + 7], table.values[row + 7]);
    }

    // Each input below breaks one precondition: no tokenizer pieces, a table of rank one, and a
    // table whose single row leaves 0 as the one valid id.
    PocketTTSAssets no_vocabulary;
    assets::HostTensor rank_one{modules::TensorShape{64}, std::vector<float>(64)};
    assets::HostTensor one_row{modules::TensorShape{1, 64}, std::vector<float>(64)};
    EXPECT_EQ(thrown_message([&] { conditioner.prepare(no_vocabulary, table, "text"); }),
              "PocketTTS tokenizer pieces are not loaded");
    EXPECT_EQ(thrown_message([&] { conditioner.prepare(*assets, rank_one, "text"); }),
              "PocketTTS embedding table must have shape [vocab, hidden_size]");
    // The table's 64 columns are checked against the width given to the constructor, so the table
    // that worked above is refused by a conditioner of width 32.
    EXPECT_EQ(thrown_message([&] { TextConditioner(32).prepare(*assets, table, "text"); }),
              "PocketTTS embedding table must have shape [vocab, hidden_size]");
    EXPECT_EQ(thrown_message([&] { conditioner.prepare(*assets, one_row, "the boat"); }),
              "PocketTTS token id is out of range for embedding table");
}

TEST(TextPreparation, ALongTextIsPreparedOnceAndCutAfterwards) {
    const auto assets = load_pocket_tts_assets(POCKET_TTS_TINY_PACKAGE, "english");
    std::string text = "the boat drifted near the bank";
    for (int i = 0; i < 12; ++i) {
        text += ", the boat drifted near the bank";
    }
    // The text has 30 + 12 * 32 = 414 characters, far below the budget of 100000, so the cuts must
    // come from the token limit.
    const std::vector<std::string> chunks = prepare_text_chunks(*assets, text, 100000);
    ASSERT_GE(chunks.size(), 2u) << "the text should be over the token limit";
    // Only the text's own start is capitalised and only its own end gets a period: the places where it
    // was cut (after its commas) are left as they were.
    EXPECT_TRUE(chunks.front().starts_with("The boat"));
    EXPECT_TRUE(chunks.back().ends_with("bank."));
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            EXPECT_TRUE(chunks[i].starts_with("the boat")) << chunks[i];
        }
        if (i + 1 < chunks.size()) {
            EXPECT_TRUE(chunks[i].ends_with(",")) << chunks[i];
        }
        // Chunks come back trimmed, so one space per cut restores the text. Equality with the
        // normalised whole then shows that no word is lost, repeated or changed.
        joined += (i > 0 ? " " : "") + chunks[i];
    }
    EXPECT_EQ(joined, normalize_prompt_text(text, false, false));
    // Blank text gives no chunks here, whereas normalize_prompt_text throws on it.
    EXPECT_TRUE(prepare_text_chunks(*assets, " \n ", 256).empty());

    // A short input's padding stays in front of the whole text, not of every chunk.
    PocketTTSAssets padded;
    padded.tokenizer_vocabulary = assets->tokenizer_vocabulary;
    padded.pad_with_spaces_for_short_inputs = true;
    EXPECT_EQ(prepare_text_chunks(padded, "hi there", 256), std::vector<std::string>{kPad + "Hi there."});
    // The small budget puts each sentence in its own chunk, and "three." stays whole although its
    // 6 characters exceed 5. Padding applied per chunk would show up in front of "two." as well.
    EXPECT_EQ(prepare_text_chunks(padded, "one. two. three.", 5),
              (std::vector<std::string>{kPad + "One.", "two.", "three."}));
}

}  // namespace
}  // namespace engine::models::pocket_tts
