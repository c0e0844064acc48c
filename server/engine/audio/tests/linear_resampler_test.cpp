/*
 * Checks the linear mono resampler against results that can be worked out by hand: interpolated
 * values, rounded output lengths, input passed through unchanged, and two kinds of refusal. Sample
 * values are compared exactly, without a tolerance. Bad rates are caught as std::runtime_error and
 * an oversized result as runtime::RequestRefusal, and both tests also pin the message text.
 */
#include "engine/audio/linear_resampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/request_refusal.h"

namespace engine::audio {
namespace {

// Output i sits at input position i / 2, so positions 0 to 2 fall on a sample or halfway between
// two. The sixth position, 2.5, lies past the last sample; it has no right neighbour and repeats
// c.
TEST(LinearResampler, doubling_the_rate_interpolates_midpoints_and_holds_the_last_sample) {
    const float a = 0.25f, b = -0.5f, c = 1.0f;
    EXPECT_EQ(resample_linear_mono({a, b, c}, 8000, 16000),
              (std::vector<float>{a, 0.5f * a + 0.5f * b, b, 0.5f * b + 0.5f * c, c, c}));
}

TEST(LinearResampler, output_length_is_the_rounded_scaled_input_length) {
    struct Case {
        size_t input;
        int32_t from_hz, to_hz;
        size_t expected;
    } cases[] = {
        {441, 44100, 16000, 160},  {48000, 48000, 16000, 16000}, {3, 16000, 24000, 5},  // 4.5 rounds away from zero
        {1, 48000, 16000, 0},                                                           // 0.33 rounds to nothing
        {1000, 22050, 16000, 726},
    };
    // As an example of rounding up, 1000 samples at 22050 Hz scale to 725.6 at 16000 Hz and must
    // give 726.
    for (const Case& c : cases) {
        EXPECT_EQ(resample_linear_mono(std::vector<float>(c.input, 0.5f), c.from_hz, c.to_hz).size(), c.expected)
            << c.input << " samples " << c.from_hz << " -> " << c.to_hz;
    }
}

TEST(LinearResampler, downsampling_reads_the_interpolated_positions) {
    // 3 -> 2 Hz: output i sits at input position 1.5 i.
    const std::vector<float> ramp{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    EXPECT_EQ(resample_linear_mono(ramp, 3, 2), (std::vector<float>{0.0f, 1.5f, 3.0f, 4.5f}));
}

TEST(LinearResampler, equal_rates_and_empty_input_return_the_input) {
    const std::vector<float> samples{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample_linear_mono(samples, 16000, 16000), samples);
    EXPECT_TRUE(resample_linear_mono({}, 8000, 16000).empty());
}

TEST(LinearResampler, rates_below_one_are_rejected) {
    for (auto [from_hz, to_hz] : {std::pair{0, 16000}, std::pair{16000, 0}, std::pair{-8000, 16000}}) {
        try {
            resample_linear_mono({1.0f}, from_hz, to_hz);
            ADD_FAILURE() << from_hz << " -> " << to_hz;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "linear mono resampling requires positive sample rates");
        }
    }
}

TEST(LinearResampler, an_output_past_the_bound_is_refused_as_a_request_fault_before_it_is_allocated) {
    // One second declared at 1 Hz becomes 16000 samples; a 100 KB file at 1 Hz would become 3.2 G.
    EXPECT_EQ(resample_linear_mono(std::vector<float>(1, 0.5f), 1, 16000).size(), 16000u);
    // With the limit of 536870912 named in the message this is 1398102 samples. Times 384 that
    // makes 536871168, just over the limit, while one input sample fewer would still fit.
    const std::vector<float> long_input(kMaxResampledSamples / 384 + 1, 0.0f);
    try {
        resample_linear_mono(long_input, 1000, 384000);
        ADD_FAILURE() << "no bound";
    } catch (const runtime::RequestRefusal& refusal) {
        EXPECT_STREQ(refusal.what(), "audio is too long to resample: it would exceed 536870912 samples");
    }
}

}  // namespace
}  // namespace engine::audio
