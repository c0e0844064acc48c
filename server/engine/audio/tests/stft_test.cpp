/*
 * Checks the short-time Fourier transform and its magnitude form against a slow reference that
 * follows the definition step by step. Samples are cut into overlapping frames, multiplied by a
 * window centred in n_fft positions, and transformed into a tensor of shape [batch, bins, frames,
 * 2] holding real and imaginary parts. The parameterised cases vary padding mode, centring, odd
 * sizes and very short signals; the separate tests pin known shapes, the exact mirroring rule, an
 * empty result and the error messages. Expected frame counts are written out by hand, because the
 * reference takes its count from the case.
 */
#include "engine/audio/stft.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace engine::audio {
namespace {

// Starts at 1 and not 0, so with a positive step no sample is zero and none can be mistaken for
// padding.
std::vector<float> ramp(int64_t count, float step = 1.0f) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = step * static_cast<float>(i) + 1.0f;
    return values;
}

std::vector<float> noise(int64_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& v : values) v = dist(rng);
    return values;
}

// The transform written out directly: reflection folds one step at a time, and each bin is a DFT sum
// in double precision. Returns [batch, bins, frames, 2].
std::vector<double> reference_stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                   int64_t length, const StftConfig& c, int64_t frames) {
    // Centring adds n_fft / 2 on both sides, rounded down: 45 gives 22 per side. The odd case then
    // has (700 + 44 - 45) / 30 + 1 = 24 frames.
    const int64_t pad = c.center ? c.n_fft / 2 : 0;
    // Places a shorter window in the middle of the frame; 48 within 64 starts at 8, and 31 within
    // 45 starts at 7. Positions outside the window stay zero.
    const int64_t offset = (c.n_fft - c.win_length) / 2;
    const int64_t bins = c.n_fft / 2 + 1;
    std::vector<double> out(static_cast<size_t>(batch * bins * frames * 2));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t f = 0; f < frames; ++f) {
            std::vector<double> frame(static_cast<size_t>(c.n_fft), 0.0);
            for (int64_t j = 0; j < c.win_length; ++j) {
                // Index into the unpadded signal, which may lie outside it. In the first case
                // frame 0 starts at 8 - 32 = -24, which reflection maps to sample 24.
                int64_t i = f * c.hop_length + offset - pad + j;
                double sample = 0.0;
                // Each fold mirrors about sample 0 or the last sample, and long padding needs
                // several. With 5 samples, index -16 goes to 16, -8, 8 and then 0. The loop needs
                // at least two samples: with one, index 1 would swap between -1 and 1 without end.
                if (c.pad_mode == StftPadMode::reflect) {
                    while (i < 0 || i >= length) i = i < 0 ? -i : 2 * (length - 1) - i;
                    sample = samples[static_cast<size_t>(b * length + i)];
                } else if (i >= 0 && i < length) {
                    sample = samples[static_cast<size_t>(b * length + i)];
                }
                // The window product is taken in float and widened afterwards, so its rounding is
                // that of single precision; the sum over it runs in double.
                frame[static_cast<size_t>(offset + j)] =
                    static_cast<double>(static_cast<float>(sample) * window[static_cast<size_t>(j)]);
            }
            for (int64_t k = 0; k < bins; ++k) {
                std::complex<double> sum;
                for (int64_t n = 0; n < c.n_fft; ++n) {
                    sum += frame[static_cast<size_t>(n)] *
                           std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(n * k % c.n_fft) / c.n_fft);
                }
                // Frames run fastest within a bin and the two parts of a value are adjacent, which
                // is the order the transform's tensor is compared in.
                const size_t at = static_cast<size_t>(((b * bins + k) * frames + f) * 2);
                out[at] = sum.real();
                out[at + 1] = sum.imag();
            }
        }
    }
    return out;
}

struct StftCase {
    const char* name;
    int64_t batch;
    int64_t length;
    StftConfig config;
    int64_t expected_frames;
    friend void PrintTo(const StftCase& c, std::ostream* os) { *os << c.name; }
};

class StftAgainstReference : public ::testing::TestWithParam<StftCase> {};

TEST_P(StftAgainstReference, shape_and_every_value_match_the_direct_transform) {
    const StftCase c = GetParam();
    const std::vector<float> samples = noise(c.batch * c.length, 11);
    const std::vector<float> window = noise(c.config.win_length, 12);
    const FeatureTensor out = stft(samples, window, c.batch, c.length, c.config, 0);
    const int64_t bins = c.config.n_fft / 2 + 1;
    // Stops the test on a wrong shape, since the loops below index both results by the same
    // positions.
    ASSERT_EQ(out.shape, (std::vector<int64_t>{c.batch, bins, c.expected_frames, 2}));
    const std::vector<double> expected =
        reference_stft(samples, window, c.batch, c.length, c.config, c.expected_frames);
    ASSERT_EQ(out.values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(out.values[i], expected[i], 2e-4) << c.name << " value " << i;
    }

    // Runs with one thread while the transform above was given 0. Exact equality below therefore
    // asks that the thread setting has no effect and that the magnitude is computed in float from
    // the same parts.
    const FeatureTensor magnitude = stft_magnitude(samples, window, c.batch, c.length, c.config, 1);
    ASSERT_EQ(magnitude.shape, (std::vector<int64_t>{c.batch, bins, c.expected_frames}));
    for (size_t i = 0; i < magnitude.values.size(); ++i) {
        // Both tensors share the order batch, bin, frame, so magnitude i belongs to the pair at 2
        // * i and 2 * i + 1.
        const float re = out.values[2 * i];
        const float im = out.values[2 * i + 1];
        ASSERT_EQ(magnitude.values[i], std::sqrt(re * re + im * im)) << c.name << " magnitude " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, StftAgainstReference,
    ::testing::Values(
        // (2000 + 64 - 64) / 16 + 1 frames, window centred with offset 8.
        StftCase{"centred reflect", 2, 2000, {64, 16, 48, true, StftPadMode::reflect}, 126},
        StftCase{"centred zeros", 1, 1000, {64, 20, 64, true, StftPadMode::constant}, 51},
        StftCase{"odd size", 1, 700, {45, 30, 31, true, StftPadMode::reflect}, 24},
        // Padding longer than the signal folds several times.
        StftCase{"signal shorter than the padding", 1, 5, {32, 4, 32, true, StftPadMode::reflect}, 2},
        StftCase{"not centred", 3, 300, {32, 10, 20, false, StftPadMode::reflect}, 27},
        // (50 - 64) / 16 + 1 truncates toward zero to 1 frame that reaches past the signal.
        StftCase{"not centred, frame past the end, zeros", 1, 50, {64, 16, 64, false, StftPadMode::constant}, 1},
        StftCase{"not centred, frame past the end, reflect", 1, 50, {64, 16, 64, false, StftPadMode::reflect}, 1}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs them to
        // be unique, so case names must still differ after the replacement.
        std::string name = info.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(Stft, recogniser_sized_transform_has_101_frames_of_257_bins) {
    // Centring adds 512 samples and the frame takes 512 away, leaving 16000 / 160 + 1 = 101
    // frames; 512 / 2 + 1 gives 257 bins.
    const FeatureTensor out = stft(std::vector<float>(16000, 0.25f), std::vector<float>(400, 1.0f), 1, 16000,
                                   {512, 160, 400, true, StftPadMode::reflect}, 0);
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 257, 101, 2}));
}

TEST(Stft, reflection_mirrors_about_the_end_samples_without_repeating_them) {
    // n_fft 8, window 4 at offset 2, padding 4, hop 1: frame f reads samples f - 2 .. f + 1, so frame 0's
    // first window position reads index -2 and the last frame's last position reads index length + 1.
    const int64_t length = 10;
    const std::vector<float> samples = ramp(length, 10.0f);  // sample i holds 10 i + 1
    const StftConfig config{8, 1, 4, true, StftPadMode::reflect};
    // Bin 0 is the plain sum of the windowed frame, so a window with a single 1 returns exactly
    // the sample read at that position. The ramp gives each sample its own value, which shows
    // which one was read.
    auto bin0 = [&](const std::vector<float>& window, int64_t frame) {
        const FeatureTensor out = stft(samples, window, 1, length, config, 1);
        return out.values[static_cast<size_t>(frame * 2)];  // real part of bin 0, the first bin row
    };
    EXPECT_FLOAT_EQ(bin0({1, 0, 0, 0}, 0), samples[2]);                // index -2 reads sample 2
    EXPECT_FLOAT_EQ(bin0({0, 1, 0, 0}, 0), samples[1]);                // index -1 reads sample 1
    // There are 10 / 1 + 1 = 11 frames, so the last has index 10. Its last position reads index
    // 11, mirrored about sample 9 to 2 * 9 - 11 = 7, which holds 71.
    EXPECT_FLOAT_EQ(bin0({0, 0, 0, 1}, length), samples[length - 3]);  // index length + 1 reads length - 3
    EXPECT_FLOAT_EQ(bin0({0, 0, 1, 0}, length), samples[length - 2]);  // index length reads length - 2
}

TEST(Stft, too_short_uncentred_signal_gives_no_frames) {
    // (100 - 512) / 160 + 1 is below 1.
    const FeatureTensor out = stft(std::vector<float>(100, 1.0f), std::vector<float>(512, 1.0f), 1, 100,
                                   {512, 160, 512, false, StftPadMode::constant}, 0);
    // -412 / 160 truncates to -2, so the formula yields -1 and the count must be raised to 0. The
    // other dimensions keep their sizes.
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 257, 0, 2}));
    EXPECT_TRUE(out.values.empty());
}

TEST(Stft, bad_inputs_and_settings_are_rejected) {
    const StftConfig good{16, 4, 8, true, StftPadMode::reflect};
    // Rows keep their remaining arguments consistent so that the named rule is the one that fails.
    // Batch -1 times length -100 matches the 100 samples, so the signs need their own check. The
    // window of 32 has the right length for its config but exceeds n_fft 16, which would make the
    // centring offset negative. A hop of 0 would divide by zero in the frame count.
    struct Case {
        std::vector<float> samples;
        std::vector<float> window;
        int64_t batch;
        int64_t length;
        StftConfig config;
        const char* message;
    } cases[] = {
        {std::vector<float>(99), std::vector<float>(8), 1, 100, good, "STFT input size mismatch"},
        {std::vector<float>(100), std::vector<float>(7), 1, 100, good, "STFT input size mismatch"},
        {std::vector<float>(100), std::vector<float>(8), 0, 100, good, "STFT input size mismatch"},
        {std::vector<float>(100), std::vector<float>(8), -1, -100, good, "STFT input size mismatch"},
        {{}, std::vector<float>(8), 1, 0, good, "STFT input size mismatch"},
        {std::vector<float>(100),
         std::vector<float>(8),
         1,
         100,
         {0, 4, 8, true},
         "STFT config values must be positive"},
        {std::vector<float>(100),
         std::vector<float>(8),
         1,
         100,
         {16, 0, 8, true},
         "STFT config values must be positive"},
        {std::vector<float>(100), {}, 1, 100, {16, 4, 0, true}, "STFT config values must be positive"},
        {std::vector<float>(100),
         std::vector<float>(32),
         1,
         100,
         {16, 4, 32, true},
         "STFT window length must not exceed n_fft"},
        {std::vector<float>(1), std::vector<float>(8), 1, 1, good,
         "STFT reflect padding requires at least two samples"},
    };
    for (const Case& c : cases) {
        try {
            stft(c.samples, c.window, c.batch, c.length, c.config, 0);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // One sample is enough where nothing has to be mirrored.
    EXPECT_NO_THROW(stft({1.0f}, {1.0f}, 1, 1, {1, 1, 1, false, StftPadMode::reflect}, 0));
    // Here the padding does reach past the single sample, but constant mode fills those positions
    // with zeros and needs no second sample to mirror.
    EXPECT_NO_THROW(stft({1.0f}, std::vector<float>(8), 1, 1, {16, 4, 8, true, StftPadMode::constant}, 0));
}

}  // namespace
}  // namespace engine::audio
