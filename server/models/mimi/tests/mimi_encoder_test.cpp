// The encoder's frame arithmetic, its padding helper and its failures.
#include <gtest/gtest.h>

#include "models/mimi/mimi_encoder.h"
#include "models/mimi/tests/mimi_test_fixture.h"
#include "test_support/thrown_message.h"

namespace engine::models::mimi::testing {
namespace {

using engine::testing::thrown_message;

using MimiEncoderTest = MimiTinyWeightsTest;

constexpr uint64_t kContextBytes = 64ull << 20;

// Works through the fixture's static accessors, so captureless lambdas can call it, though only
// after the suite's set-up has built the weights. Each call starts from a fresh prompt, so nothing
// carries over between cases.
EncodedAudioPrompt encode(const std::vector<float>& samples, uint64_t context_bytes = kContextBytes) {
    EncodedAudioPrompt prompt;
    encode_audio_prompt(prompt, MimiTinyWeightsTest::backend(), runtime::BackendKind::cpu,
                        MimiTinyWeightsTest::size().encoder, MimiTinyWeightsTest::weights().encoder,
                        MimiTinyWeightsTest::weights().speaker_proj, samples, context_bytes);
    return prompt;
}

// 2000 samples need two blocks of 1920, hence 3840, while 1920 is already whole and gains nothing.
// Empty input stays empty instead of growing to one silent block.
TEST(MimiAudioPadding, pads_to_whole_frames_and_refuses_a_non_positive_multiple) {
    EXPECT_EQ(pad_audio_samples(std::vector<float>(2000, 1.0f), 1920).size(), 3840u);
    EXPECT_EQ(pad_audio_samples(std::vector<float>(1920, 1.0f), 1920).size(), 1920u);
    EXPECT_TRUE(pad_audio_samples({}, 1920).empty());
    const std::vector<float> padded = pad_audio_samples({0.5f}, 3);
    EXPECT_EQ(padded, (std::vector<float>{0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(thrown_message([] { return pad_audio_samples({1.0f}, 0); }),
              "audio sample padding multiple must be positive");
}

TEST_F(MimiEncoderTest, gives_one_frame_of_flow_width_per_1920_samples) {
    const int64_t width = size().encoder.flow_d_model;
    for (const auto& [samples, frames] : std::vector<std::pair<size_t, int64_t>>{{1920, 1}, {3840, 2}}) {
        const EncodedAudioPrompt prompt = encode(std::vector<float>(samples, 0.0f));
        EXPECT_EQ(prompt.frames, frames);
        EXPECT_EQ(prompt.latents.size(), static_cast<size_t>(frames * width));
    }
    // The helper and the encoder have to agree on the block size: 2000 samples pad to 3840, which
    // is 2 frames.
    EXPECT_EQ(encode(pad_audio_samples(seeded_values(2000, 11, 0.3f), 1920)).frames, 2);
}

TEST_F(MimiEncoderTest, fails_cleanly_on_empty_too_long_or_unplaceable_input) {
    EXPECT_EQ(thrown_message([] { return encode({}); }), "Tensor dimensions must be positive");
    // 24000 * 300 is the 7200000 that the message must quote.
    const std::vector<float> five_minutes(24000 * 300, 0.0f);
    const std::string too_long = thrown_message([&] { return encode(five_minutes); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and the limit quoted after "exceeds" may change freely.
    EXPECT_EQ(too_long.rfind("mimi_encoder.encode_audio_prompt recording of 7200000 samples exceeds", 0), 0u)
        << too_long;
    // One whole frame is valid input, so only the 8192-byte context can make this call fail.
    EXPECT_EQ(thrown_message([] { return encode(std::vector<float>(1920, 0.0f), 8192); }),
              "mimi_encoder.encode_audio_prompt graph allocation failed");
}

}  // namespace
}  // namespace engine::models::mimi::testing
