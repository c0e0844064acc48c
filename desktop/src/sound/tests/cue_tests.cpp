// Cue synthesis: sample counts and fades at common device rates, the amplitude bound, and degenerate cues.
#include <cmath>

#include <gtest/gtest.h>

#include "sound/cue.h"

namespace halvane::sound {
namespace {

TEST(CueSynthesis, sample_counts_and_fades_match_the_device_rate) {
    struct Case {
        Cue cue;
        std::uint32_t rate_hz;
        std::size_t samples;
        std::size_t fade;
    };
    const Case cases[] = {{START_CUE, 48000, 5760, 384},
                          {STOP_CUE, 48000, 6240, 384},
                          {START_CUE, 44100, 5292, 352},
                          {STOP_CUE, 44100, 5733, 352}};
    for (const Case& c : cases) {
        auto samples = synthesize_cue(c.cue, c.rate_hz);
        ASSERT_EQ(samples.size(), c.samples);
        EXPECT_EQ(samples.front(), 0.0f);
        float peak = 0.0f;
        for (float v : samples) peak = std::max(peak, std::abs(v));
        EXPECT_LE(peak, 0.22f);
        EXPECT_GT(peak, 0.2f);
        // The faded ends stay within the fade's envelope.
        for (std::size_t i = 1; i < c.fade; ++i) EXPECT_LE(std::abs(samples[i]), 0.22f * i / c.fade + 1e-6f);
    }
}

TEST(CueSynthesis, degenerate_cues_neither_crash_nor_divide_by_zero) {
    EXPECT_TRUE(synthesize_cue({440.0f, 440.0f, 0}, 48000).empty());
    EXPECT_TRUE(synthesize_cue({440.0f, 440.0f, 120}, 0).empty());
    auto one = synthesize_cue({440.0f, 440.0f, 1}, 1000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], 0.0f);
    auto short_cue = synthesize_cue({440.0f, 880.0f, 10}, 1000);  // 8 ms fade > half of 10 samples
    ASSERT_EQ(short_cue.size(), 10u);
    EXPECT_EQ(short_cue[0], 0.0f);
    for (float v : short_cue) EXPECT_FALSE(std::isnan(v));
}

}  // namespace
}  // namespace halvane::sound
