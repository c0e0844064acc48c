// Generation plans, graph capacities and token-bounded text chunks: the small rules around the heavy
// stages.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/text_utils.h"
#include "models/pocket_tts/generation_plan.h"
#include "models/pocket_tts/graph_capacities.h"
#include "models/pocket_tts/text_chunks.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;

// Pairs a text with a token count that need not match it, so word rules and token rules can be
// tested apart. The ids are all 1 because only their number matters.
TextPrompt prompt_of(const std::string& text, size_t tokens) {
    return TextPrompt{text, std::vector<int32_t>(tokens, 1), {}};
}

TEST(GenerationPlan, StepsFramesAfterEndAndNoiseFiles) {
    PocketTTSAssets assets;  // planning frame rate 12.5, no recommendation
    PocketTTSSynthesisRequest request;
    EXPECT_EQ(build_generation_plan(assets, prompt_of("a b c", 30), request, 32).max_steps, 150);
    EXPECT_EQ(thrown_message([&] { build_generation_plan(assets, prompt_of("a", 0), request, 32); }),
              "PocketTTS token_count must be positive when estimating max_steps");
    request.max_steps = 40;
    // Zero tokens are fine once max_steps is given: the count is read only when the steps have to
    // be estimated.
    EXPECT_EQ(build_generation_plan(assets, prompt_of("a", 0), request, 32).max_steps, 40);

    // The order of choice is the request, then the model's recommendation, then the number of
    // words. -1 leaves the choice open, while 0 is a real request. Up to four words give 5 frames
    // and five words give 3. A run of spaces, tabs or newlines separates words once, so the third
    // text has four.
    const struct {
        const char* text;
        int32_t requested;
        std::optional<int32_t> recommended;
        int32_t expected;
    } frames[] = {
        {"two words", -1, std::nullopt, 5},          {"one two three four five", -1, std::nullopt, 3},
        {"a  b\n\nc \t d", -1, std::nullopt, 5},      {"", -1, std::nullopt, 5},
        {"two words", 0, std::nullopt, 0},           {"two words", -1, 8, 8},
    };
    for (const auto& f : frames) {
        request.frames_after_eos = f.requested;
        assets.recommended_frames_after_eos = f.recommended;
        EXPECT_EQ(build_generation_plan(assets, prompt_of(f.text, 3), request, 32).frames_after_eos, f.expected)
            << f.text;
    }

    TempFolder folder;
    // Seven bytes are not a whole number of 4-byte floats. The empty file below divides evenly but
    // holds no vector, and gets the same message.
    request.noise_file = folder.write("seven.f32", std::string(7, '\0'));
    EXPECT_EQ(thrown_message([&] { build_generation_plan(assets, prompt_of("a", 3), request, 32); }),
              "PocketTTS noise schedule file has invalid shape: " + request.noise_file.string());
    request.noise_file = folder.write("empty.f32", "");
    EXPECT_EQ(thrown_message([&] { build_generation_plan(assets, prompt_of("a", 3), request, 32); }),
              "PocketTTS noise schedule file has invalid shape: " + request.noise_file.string());
    // 32 * 150 * 4 bytes hold 150 vectors of 32 floats. The plan has only 40 steps, yet the whole
    // schedule is kept and not trimmed.
    request.noise_file = folder.write("rows.f32", std::string(32 * 150 * 4, '\0'));
    EXPECT_EQ(build_generation_plan(assets, prompt_of("a", 3), request, 32).noise_schedule.size(), 32u * 150u);
    request.noise_file = folder / "missing.f32";
    EXPECT_EQ(thrown_message([&] { build_generation_plan(assets, prompt_of("a", 3), request, 32); }),
              "PocketTTS failed to open noise schedule file: " + request.noise_file.string());
}

TEST(GraphCapacities, CpuRoundingAndPolicyModes) {
    const FlowLMConfig config;
    // No prepare has run on this model, so it holds no capacity that could affect the results.
    const AcousticModel nothing_held(config);
    PocketTTSSessionOptions options;  // tiered
    // Prompts of 20 and 32 fit 32, and 33 moves up to 64. The step figures match half as much
    // again, rounded up to a multiple of 16 and at least 160: 107 gives 160, 108 gives 162 and so
    // 176, and 150 gives 225 and so 240.
    const struct {
        int64_t prompt, steps, prompt_capacity, generation_capacity;
    } cpu[] = {{20, 150, 32, 240}, {33, 1, 64, 160}, {32, 107, 32, 160}, {1, 108, 32, 176}};
    for (const auto& c : cpu) {
        const ResolvedCapacities resolved = resolve_capacities(options, true, nothing_held, c.prompt, c.steps);
        EXPECT_EQ(resolved.prompt, c.prompt_capacity) << c.prompt;
        EXPECT_EQ(resolved.generation, c.generation_capacity) << c.steps;
    }
    options.capacity_mode = runtime::GraphCapacityMode::double_;
    // Off the CPU path, doubling is exact: 20 becomes 40 and 150 becomes 300, with no rounding to
    // a tier.
    const ResolvedCapacities doubled = resolve_capacities(options, false, nothing_held, 20, 150);
    EXPECT_EQ(doubled.prompt, 40);
    EXPECT_EQ(doubled.generation, 300);

    options.capacity_mode = runtime::GraphCapacityMode::tiered;
    // In tiered mode the option acts as a minimum that is itself rounded, so 100 becomes 128
    // although the prompt needs 20. Fixed mode below takes 100 as it stands and refuses a prompt
    // of 101.
    options.prompt_graph_capacity = 100;
    EXPECT_EQ(resolve_capacities(options, true, nothing_held, 20, 10).prompt, 128);
    options.capacity_mode = runtime::GraphCapacityMode::fixed;
    options.generation_graph_capacity = 500;
    EXPECT_EQ(resolve_capacities(options, true, nothing_held, 20, 10).prompt, 100);
    EXPECT_THROW(resolve_capacities(options, true, nothing_held, 101, 10), std::runtime_error);

    // A held capacity serves smaller requests in tiered mode.
    const runtime::MappedGraphCapacityAdapter held = make_prompt_capacity_adapter(0, true, 64);
    EXPECT_EQ(runtime::resolve_graph_capacity(runtime::GraphCapacityMode::tiered, held, 50), 64);
    EXPECT_EQ(thrown_message([&] { make_prompt_capacity_adapter(0, true, 0).round_capacity(0); }),
              "PocketTTS prompt graph capacity request size must be positive");
    EXPECT_EQ(thrown_message([&] { make_generation_capacity_adapter(0, true, 0).prepare_capacity(5); }),
              "PocketTTS generation graph capacity cannot be prepared independently");
}

TEST(TextChunks, ChunksHoldAtMostTheTokenLimit) {
    // One token per word keeps the arithmetic visible.
    const auto words = [](std::string_view text) {
        size_t count = 0;
        bool in_word = false;
        for (char c : text) {
            count += (c != ' ' && !in_word) ? 1 : 0;
            in_word = c != ' ';
        }
        return count;
    };
    const std::string sentence_a = "one two three four five six.";          // 6 words
    const std::string sentence_b = "seven eight, nine ten eleven twelve.";  // 6 words
    const std::string text = sentence_a + " " + sentence_b;
    // 6 + 6 = 12 words meet the limit exactly and stay together; a limit of 8 cuts between the
    // sentences.
    EXPECT_EQ(split_text_for_generation(text, 256, words, 12), std::vector<std::string>{text});
    EXPECT_EQ(split_text_for_generation(text, 256, words, 8), (std::vector<std::string>{sentence_a, sentence_b}));
    // The first sentence has no inner mark, so it is cut after 4 words. The second is cut at its
    // comma, into 2 and 4 words. The pieces "five six." and "seven eight," stay apart although 2 +
    // 2 would fit.
    EXPECT_EQ(split_text_for_generation(text, 256, words, 4),
              (std::vector<std::string>{"one two three four", "five six.", "seven eight,", "nine ten eleven twelve."}));
    // A chunk is never more than the limit unless it is a single word.
    for (const std::string& chunk : split_text_for_generation(std::string(300, 'a') + " b c", 1000, words, 1)) {
        EXPECT_LE(words(chunk), 1u);
    }
    EXPECT_TRUE(split_text_for_generation(" \t ", 256, words).empty());
}

TEST(TextChunks, RunsWithoutBoundariesAreCutWithinTheLimitWhateverTheScript) {
    // One token per character: a script without spaces, or one word thousands of letters long.
    const auto characters = [](std::string_view text) { return core::count_utf8_chars(text, "test"); };
    const std::string letters(5000, 'a');
    const std::string han = "一二三。四五六七。八九，十。";
    const std::string mixed = "日本語の文章" + std::string(120, 'x') + " short words, here.";
    // The marks split the second text into 4, 5, 3 and 2 characters. A limit of 5 packs only the
    // last two, and a limit of 9 also joins the first two. The ten ideographs without marks are
    // cut at the limit, into 4, 4 and 2.
    const struct {
        std::string text;
        int64_t limit;
        std::vector<std::string> expected;  // empty: only the limit and the lossless cut are checked
    } cases[] = {
        {letters, 50, {}},
        {han, 5, {"一二三。", "四五六七。", "八九，十。"}},  // cut after the ideographic marks, packed
        {han, 9, {"一二三。四五六七。", "八九，十。"}},
        {"四五六七八九十一二三", 4, {"四五六七", "八九十一", "二三"}},
        {mixed, 40, {}},
    };
    for (const auto& c : cases) {
        // The character limit of 100000 is out of reach, so the token limit alone decides the
        // cuts.
        const std::vector<std::string> chunks = split_text_for_generation(c.text, 100000, characters, c.limit);
        std::string joined;
        for (const std::string& chunk : chunks) {
            EXPECT_LE(static_cast<int64_t>(characters(chunk)), c.limit) << chunk;
            joined += chunk;
        }
        // Spaces at a cut may be dropped, so they are removed from both sides before comparing.
        // Other characters must survive in order.
        std::string without_spaces = c.text;
        std::erase(without_spaces, ' ');
        std::erase(joined, ' ');
        EXPECT_EQ(joined, without_spaces) << "characters were lost or added";
        if (!c.expected.empty()) {
            EXPECT_EQ(chunks, c.expected);
        }
    }
    // 5000 / 50 = 100, so each chunk is filled to the limit and no short ones are left over.
    EXPECT_EQ(split_text_for_generation(letters, 256, characters, 50).size(), 100u);
}

}  // namespace
}  // namespace engine::models::pocket_tts
