// The SenseVoice front end's shapes, resampling and diagnostic dump, and the positional table.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/sense_asr/sense_voice_encoder_graph.h"
#include "models/sense_asr/sense_voice_frontend.h"

namespace sa = engine::community_models::sense_asr;

namespace {

// Takes the phase from i / rate_hz, so the tone stays at 440 Hz whatever rate is asked for.
std::vector<float> tone(int64_t count, int32_t rate_hz) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = 0.3f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate_hz);
    }
    return samples;
}

}  // namespace

TEST(SenseVoiceFrontend, one_second_gives_seventeen_rows_of_560) {
    const auto features = sa::compute_sense_voice_features({}, tone(16000, 16000), 16000);
    // Frames of 400 samples every 160 give 1 + (16000 - 400) / 160 = 98 frames; one row per six
    // frames, rounded up, makes 17.
    EXPECT_EQ(features.rows, 17);
    EXPECT_EQ(features.cols, 560);
    EXPECT_EQ(features.values.size(), 17u * 560u);
}

TEST(SenseVoiceFrontend, input_at_48k_is_resampled_first) {
    // Read as 16 kHz without resampling, these 48000 samples would make 298 frames and 50 rows.
    EXPECT_EQ(sa::compute_sense_voice_features({}, tone(48000, 48000), 48000).rows, 17);
}

TEST(SenseVoiceFrontend, less_than_one_frame_gives_no_rows) {
    // One sample short of a 400-sample frame: an empty result that still reports its width, not an
    // error.
    const auto features = sa::compute_sense_voice_features({}, tone(399, 16000), 16000);
    EXPECT_EQ(features.rows, 0);
    EXPECT_EQ(features.cols, 560);
    EXPECT_TRUE(features.values.empty());
}

TEST(SenseVoiceFrontend, bad_rate_and_bad_configuration_are_refused) {
    try {
        sa::compute_sense_voice_features({}, tone(16000, 16000), 0);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SenseVoice frontend requires a positive sample rate");
    }
    sa::SenseVoiceFrontendConfig config;
    config.lfr_n = 0;
    try {
        sa::validated_frontend_config(config);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SenseVoice frontend dimensions must be positive");
    }
}

TEST(SenseVoiceFrontend, dump_prints_one_line_per_row_up_to_ten) {
    setenv("SENSE_ASR_DUMP_FBANK", "1", 1);
    testing::internal::CaptureStderr();
    sa::compute_sense_voice_features({}, tone(2000, 16000), 16000);  // 11 frames -> 2 rows
    const std::string dumped = testing::internal::GetCapturedStderr();
    // Unset before the ASSERT below, which leaves the test on failure and would otherwise keep the
    // dump on for later tests.
    unsetenv("SENSE_ASR_DUMP_FBANK");
    ASSERT_EQ(std::count(dumped.begin(), dumped.end(), '\n'), 2);
    EXPECT_EQ(dumped.rfind("fb 0: ", 0), 0u);
    EXPECT_NE(dumped.find("\nfb 1: "), std::string::npos);
    const std::string first = dumped.substr(0, dumped.find('\n'));
    // The label "fb 0: " holds two spaces; the other 560 mean one space per value, not 559
    // separators.
    EXPECT_EQ(std::count(first.begin(), first.end(), ' '), 2 + 560);
}

TEST(SenseVoicePositions, rows_count_from_position_one_with_sines_first) {
    // The table is flat, 560 values to a row: 280 sines, then 280 cosines. Frequencies fall from 1
    // at column 0 to 1e-4 at column 279, so the second row starts at index 560 and its slowest
    // sine is sin(2 * 1e-4).
    const auto table = sa::sense_voice_positional_encoding(2, 560);
    EXPECT_NEAR(table[0], std::sin(1.0), 1e-6);
    EXPECT_NEAR(table[280], std::cos(1.0), 1e-6);
    EXPECT_NEAR(table[279], std::sin(1e-4), 1e-9);
    EXPECT_NEAR(table[560 + 279], std::sin(2e-4), 1e-9);
    EXPECT_NEAR(table[560 + 559], std::cos(2e-4), 1e-7);
    // An odd width cannot be split into equal halves, and width 2 leaves a single sine column,
    // with no room for both a first and a last frequency.
    EXPECT_THROW(sa::sense_voice_positional_encoding(1, 559), std::runtime_error);
    EXPECT_THROW(sa::sense_voice_positional_encoding(1, 2), std::runtime_error);
}
