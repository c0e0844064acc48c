/*
 * Checks the log-mel front end against an independent double-precision computation and against its
 * own simpler settings. Most tests start from one valid configuration, change a field or two and
 * compare whole feature matrices. Runs with stacking switched off serve as the reference for
 * stacked and normalised output, so these comparisons can demand exact equality. The direct
 * computation covers the spectral part, where a small tolerance is needed. The remaining tests pin
 * the error messages and the sharing of window tables.
 */
#include "engine/audio/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace engine::audio {
namespace {

// The recogniser's options: 400-sample frames every 160 samples, 512-point FFT, 80 mels, LFR 7 / 6.
KaldiFbankConfig recogniser_config() {
    // The CMVN fields stay at their defaults. With 80 mels and 7 stacked frames a row has 560
    // values, a number many tests below rely on.
    KaldiFbankConfig config;
    config.sample_rate = 16000;
    config.num_mels = 80;
    config.frame_length_ms = 25.0f;
    config.frame_shift_ms = 10.0f;
    config.window = KaldiWindowKind::Hamming;
    config.lfr_m = 7;
    config.lfr_n = 6;
    config.preemphasis = 0.97f;
    config.low_freq = 20.0f;
    // Equal to half the sample rate, the highest upper edge that is accepted, so a test that
    // lowers the sample rate must change this field too.
    config.high_freq = 8000.0f;
    config.remove_dc_offset = true;
    config.scale_to_int16 = true;
    return config;
}

// One frame per row and a step of one frame leave the plain log-mel rows. The configuration is
// taken by value, so the caller's copy keeps its stacking factors.
KaldiFbankConfig without_lfr(KaldiFbankConfig config) {
    config.lfr_m = 1;
    config.lfr_n = 1;
    return config;
}

// The generator is seeded anew on each call, so equal counts give equal signals and a shorter
// signal is the beginning of a longer one. The constant 0.05 gives the removal of the mean
// something to do.
std::vector<float> test_signal(size_t count) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.1f * std::sin(0.9f * static_cast<float>(i)) +
                     noise(rng) + 0.05f;
    }
    return samples;
}

// The logarithm of the float epsilon, computed in float so that floored outputs can be compared
// with it exactly.
const float kFloorLog = std::log(1.1920929e-7f);  // about -15.9424

// One frame written out in double precision from the textbook definition: the filterbank must agree
// with it to within float rounding.
std::vector<double> reference_log_mel_frame(const std::vector<float>& samples, size_t first,
                                            const KaldiFbankConfig& c) {
    // Frame size, FFT size and the 16000 Hz used below are fixed here, so this reference holds
    // just for configurations that keep those settings. The caller must supply 400 samples from
    // first on.
    const int window_size = 400, fft_size = 512;
    std::vector<double> x(window_size);
    // The scaling is applied whatever the configuration says, so the comparison needs
    // scale_to_int16 to be on.
    for (int i = 0; i < window_size; ++i) x[i] = samples[first + i] * 32768.0;
    double mean = 0.0;
    for (double v : x) mean += v / window_size;
    if (c.remove_dc_offset) {
        for (double& v : x) v -= mean;
    }
    // Runs from the end so that x[i - 1] is still the unfiltered sample. Going forward would feed
    // filtered values into the next step.
    for (int i = window_size - 1; i > 0; --i) x[i] -= c.preemphasis * x[i - 1];
    // The first sample has no predecessor and uses itself: x - c * x. With 0.97 it keeps 3 percent
    // of its value.
    x[0] *= 1.0 - c.preemphasis;
    for (int i = 0; i < window_size; ++i) {
        // Dividing by size - 1 makes the window symmetric, with its two end weights equal: 0.08
        // for Hamming and 0 for Povey.
        const double phase = 2.0 * std::numbers::pi * i / (window_size - 1);
        x[i] *= c.window == KaldiWindowKind::Povey ? std::pow(0.5 - 0.5 * std::cos(phase), 0.85)
                                                   : 0.54 - 0.46 * std::cos(phase);
    }
    auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    // A non-positive upper edge counts down from 8000 Hz, so -400 means 7600 Hz.
    const double mel_low = mel(c.low_freq), mel_high = mel(c.high_freq > 0 ? c.high_freq : 8000.0 + c.high_freq);
    // 80 triangles need 82 edge points and thus 81 equal steps on the mel scale; each triangle
    // starts where the one before it has its peak.
    const double delta = (mel_high - mel_low) / (c.num_mels + 1);
    std::vector<double> log_mel(static_cast<size_t>(c.num_mels));
    for (int m = 0; m < c.num_mels; ++m) {
        double energy = 0.0;
        // Bins are 16000 / 512 = 31.25 Hz apart. Bin 256 at 8000 Hz is left out, since it lies on
        // or beyond the upper edge of the last triangle and would add nothing.
        for (int k = 0; k < fft_size / 2; ++k) {
            const double left = mel_low + m * delta, centre = left + delta, right = centre + delta;
            const double f = mel(k * 16000.0 / fft_size);
            // The smaller of the rising and falling slope gives a triangle in mel, not in Hz: 1 at
            // the centre, 0 at both edges and clamped to 0 outside.
            const double weight = std::max(0.0, std::min((f - left) / delta, (right - f) / delta));
            // Most bins lie outside a given triangle, and skipping them saves a sum over 400
            // samples for each.
            if (weight == 0.0) continue;
            std::complex<double> bin;
            // Sums the transform directly. Stopping at 400 while dividing by 512 is the same as
            // filling the frame with zeros up to the FFT size.
            for (int j = 0; j < window_size; ++j)
                bin += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * j * k / fft_size);
            energy += weight * std::norm(bin);
        }
        // The floor keeps the logarithm finite for silent bands.
        log_mel[static_cast<size_t>(m)] = std::log(std::max(energy, 1.1920929e-7));
    }
    return log_mel;
}

// 400 + 4 * 160 samples hold exactly five frames. Comparing the first and the last covers both the
// start of the signal and the frame step, while the slow direct sum runs for two frames per
// window. The tolerance is on the logarithm, so it bounds the relative error of the energy.
TEST(KaldiFbank, log_mel_rows_agree_with_a_direct_double_precision_computation) {
    const std::vector<float> samples = test_signal(400 + 4 * 160);
    for (KaldiWindowKind window : {KaldiWindowKind::Hamming, KaldiWindowKind::Povey}) {
        KaldiFbankConfig config = without_lfr(recogniser_config());
        config.window = window;
        const KaldiFbankFeatures features = compute_kaldi_fbank_lfr(samples, config);
        ASSERT_EQ(features.frames, 5);
        ASSERT_EQ(features.dim, 80);
        for (int f : {0, 4}) {
            const std::vector<double> expected = reference_log_mel_frame(samples, static_cast<size_t>(f) * 160, config);
            for (int m = 0; m < 80; ++m) {
                ASSERT_NEAR(features.values[static_cast<size_t>(f * 80 + m)], expected[static_cast<size_t>(m)], 2e-3)
                    << "window " << static_cast<int>(window) << " frame " << f << " mel " << m;
            }
        }
    }
}

// (16000 - 400) / 160 + 1 is 98 in whole numbers, since a partial frame at the end is dropped.
// Stacking then gives (98 - 1) / 6 + 1 = 17 rows.
TEST(KaldiFbank, one_second_gives_98_frames_stacked_into_17_rows_of_560) {
    const KaldiFbankFeatures features = compute_kaldi_fbank_lfr(test_signal(16000), recogniser_config());
    EXPECT_EQ(features.frames, 17);
    EXPECT_EQ(features.dim, 560);
    EXPECT_EQ(features.values.size(), 17u * 560u);
}

// 399 samples are one short of a frame. The dimension must still be reported, so that callers can
// shape an empty matrix.
TEST(KaldiFbank, input_shorter_than_one_frame_gives_no_rows_but_the_dimension) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{399}}) {
        const KaldiFbankFeatures features = compute_kaldi_fbank_lfr(test_signal(count), recogniser_config());
        EXPECT_EQ(features.frames, 0);
        EXPECT_EQ(features.dim, 560);
        EXPECT_TRUE(features.values.empty());
    }
}

// Row r is centred on frame 6 * r and reaches three frames to each side. Frames before the first
// or after the last are replaced by the nearest existing one, which is why row 0 begins with four
// copies of frame 0.
TEST(KaldiFbank, lfr_rows_stack_neighbouring_frames_and_repeat_the_edges) {
    struct Case {
        size_t samples;
        std::vector<std::vector<int>> rows;  // log-mel row of each stacked slot
    } cases[] = {
        {400, {{0, 0, 0, 0, 0, 0, 0}}},  // one frame: seven copies
        // 10 frames: (10 - 1) / 6 + 1 = 2 rows
        {400 + 9 * 160, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
    };
    for (const Case& c : cases) {
        const std::vector<float> samples = test_signal(c.samples);
        const KaldiFbankFeatures plain = compute_kaldi_fbank_lfr(samples, without_lfr(recogniser_config()));
        const KaldiFbankFeatures stacked = compute_kaldi_fbank_lfr(samples, recogniser_config());
        ASSERT_EQ(stacked.frames, static_cast<int32_t>(c.rows.size()));
        for (size_t r = 0; r < c.rows.size(); ++r) {
            for (size_t j = 0; j < 7; ++j) {
                const float* got = stacked.values.data() + r * 560 + j * 80;
                const float* expected = plain.values.data() + static_cast<size_t>(c.rows[r][j]) * 80;
                // Exact equality is right here because stacking copies finished rows and does no
                // arithmetic on them.
                EXPECT_TRUE(std::equal(got, got + 80, expected)) << "row " << r << " slot " << j;
            }
        }
    }
}

TEST(KaldiFbank, lfr_stacking_holds_across_blocks_of_frames_for_any_factors) {
    // Up to 298 frames: long enough to span several of the blocks in which frames are processed.
    struct Case {
        // The pairs cover overlapping rows, a step far larger than the stack, an even stack,
        // thinning without stacking, and rows that meet without overlap. For 3 / 100 over 298
        // frames just (298 - 1) / 100 + 1 = 3 rows remain.
        int32_t lfr_m, lfr_n;
        size_t samples;
    } cases[] = {{7, 6, 16000}, {7, 6, 48000}, {3, 100, 48000}, {8, 1, 20000}, {1, 3, 16000}, {5, 5, 400 + 63 * 160}};
    const std::vector<float> samples = test_signal(48000);
    for (const Case& c : cases) {
        const std::vector<float> input(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(c.samples));
        const KaldiFbankFeatures plain = compute_kaldi_fbank_lfr(input, without_lfr(recogniser_config()));
        KaldiFbankConfig config = recogniser_config();
        config.lfr_m = c.lfr_m;
        config.lfr_n = c.lfr_n;
        const KaldiFbankFeatures stacked = compute_kaldi_fbank_lfr(input, config);
        const int32_t n_frames = plain.frames;
        ASSERT_EQ(stacked.frames, (n_frames - 1) / c.lfr_n + 1);
        ASSERT_EQ(stacked.dim, 80 * c.lfr_m);
        for (int32_t r = 0; r < stacked.frames; ++r) {
            for (int32_t j = 0; j < c.lfr_m; ++j) {
                // The expected frame, written independently of any block handling. An even stack
                // of 8 reaches three frames back and four ahead. With 7 / 6 and 98 frames, row 16
                // asks for frames 93 to 99 and the last two become 97.
                const int32_t source = std::clamp(r * c.lfr_n - (c.lfr_m - 1) / 2 + j, 0, n_frames - 1);
                const float* got = stacked.values.data() + static_cast<size_t>(r * stacked.dim + j * 80);
                const float* expected = plain.values.data() + static_cast<size_t>(source) * 80;
                ASSERT_TRUE(std::equal(got, got + 80, expected))
                    << "lfr " << c.lfr_m << "/" << c.lfr_n << " row " << r << " slot " << j;
            }
        }
    }
}

TEST(KaldiFbank, silence_floors_every_log_energy_at_float_epsilon) {
    const KaldiFbankFeatures features = compute_kaldi_fbank_lfr(std::vector<float>(4000, 0.0f), recogniser_config());
    // Without this check an empty result would pass the loop below unnoticed.
    ASSERT_FALSE(features.values.empty());
    for (float v : features.values) ASSERT_EQ(v, kFloorLog);
    EXPECT_NEAR(kFloorLog, -15.9424f, 1e-4f);
}

TEST(KaldiFbank, full_preemphasis_of_a_constant_signal_leaves_nothing) {
    KaldiFbankConfig config = without_lfr(recogniser_config());
    // Removing the mean would already turn a constant signal into zeros, and the test would then
    // say nothing about pre-emphasis.
    config.remove_dc_offset = false;
    config.preemphasis = 1.0f;  // x[i] - x[i - 1] is 0 inside the frame and the first sample becomes 0
    const KaldiFbankFeatures emphasised = compute_kaldi_fbank_lfr(std::vector<float>(1000, 0.5f), config);
    for (float v : emphasised.values) ASSERT_EQ(v, kFloorLog);
    // The counter-check: without pre-emphasis the same signal keeps its energy, so the floor above
    // really came from the filter.
    config.preemphasis = 0.0f;
    const KaldiFbankFeatures plain = compute_kaldi_fbank_lfr(std::vector<float>(1000, 0.5f), config);
    EXPECT_GT(plain.values[0], 10.0f);
}

// 0 means half the sample rate, 8000 Hz here, and -400 means 7600 Hz. The last expectation guards
// against an upper edge that is ignored, which would satisfy the first two.
TEST(KaldiFbank, non_positive_high_frequency_is_an_offset_below_nyquist) {
    const std::vector<float> samples = test_signal(2000);
    auto features = [&](float high_freq) {
        KaldiFbankConfig config = recogniser_config();
        config.high_freq = high_freq;
        return compute_kaldi_fbank_lfr(samples, config).values;
    };
    EXPECT_EQ(features(0.0f), features(8000.0f));
    EXPECT_EQ(features(-400.0f), features(7600.0f));
    EXPECT_NE(features(-400.0f), features(8000.0f));
}

TEST(KaldiFbank, cmvn_shifts_then_scales_every_column) {
    const std::vector<float> samples = test_signal(3000);
    KaldiFbankConfig config = recogniser_config();
    const KaldiFbankFeatures plain = compute_kaldi_fbank_lfr(samples, config);
    config.apply_cmvn = true;
    // Shift and scale differ from column to column, so a shifted index shows up. In column 8 the
    // shift is 0.08 and the scale 2: shifting first gives 2x + 0.16, scaling first would give 2x +
    // 0.08.
    for (int c = 0; c < 560; ++c) {
        config.cmvn_shift.push_back(static_cast<float>(c) * 0.01f);
        config.cmvn_scale.push_back(1.0f + static_cast<float>(c % 7));
    }
    const KaldiFbankFeatures normalised = compute_kaldi_fbank_lfr(samples, config);
    ASSERT_EQ(normalised.values.size(), plain.values.size());
    for (size_t i = 0; i < plain.values.size(); ++i) {
        // The vectors cover a stacked row of 560 values, not a single frame of 80, so
        // normalisation comes after stacking.
        const size_t c = i % 560;
        ASSERT_EQ(normalised.values[i], (plain.values[i] + config.cmvn_shift[c]) * config.cmvn_scale[c]);
    }
}

TEST(KaldiFbank, invalid_configurations_are_rejected_with_the_first_failing_check) {
    using Change = std::function<void(KaldiFbankConfig&)>;
    // NaN makes every ordered comparison false, so a check written as a plain test for a bad value
    // would let it through. The rows using it require the checks to reject it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row names the first check that must fail; the second one breaks two fields and expects
    // the earlier message. 2^28 mels times 8 is 2^31, one more than int32_t holds. The rows with
    // the largest sample rate ask for more samples than fit in 32 bits, and 5 ms at 100 Hz is half
    // a sample. That last row needs high_freq 0, since 8000 Hz would fail the frequency check
    // first.
    struct Case {
        Change change;
        const char* message;
    } cases[] = {
        {[](auto& c) { c.sample_rate = 0; }, "Kaldi fbank sample_rate must be > 0"},
        {[](auto& c) { c.sample_rate = -1, c.num_mels = 0; }, "Kaldi fbank sample_rate must be > 0"},
        {[](auto& c) { c.num_mels = 3; }, "Kaldi fbank num_mels must be > 3"},
        {[](auto& c) { c.frame_length_ms = 0.0f; }, "Kaldi fbank frame length and shift must be > 0"},
        {[&](auto& c) { c.frame_shift_ms = nan; }, "Kaldi fbank frame length and shift must be > 0"},
        {[&](auto& c) { c.frame_length_ms = inf; }, "Kaldi fbank frame length and shift must be > 0"},
        {[](auto& c) { c.lfr_m = 0; }, "Kaldi fbank LFR factors must be > 0"},
        {[](auto& c) { c.lfr_n = -6; }, "Kaldi fbank LFR factors must be > 0"},
        {[](auto& c) { c.preemphasis = 1.01f; }, "Kaldi fbank preemphasis must be in [0, 1]"},
        {[](auto& c) { c.preemphasis = -0.1f; }, "Kaldi fbank preemphasis must be in [0, 1]"},
        {[&](auto& c) { c.preemphasis = nan; }, "Kaldi fbank preemphasis must be in [0, 1]"},
        {[](auto& c) { c.high_freq = 8001.0f; }, "Kaldi fbank frequency bounds are invalid"},
        {[](auto& c) { c.low_freq = -1.0f; }, "Kaldi fbank frequency bounds are invalid"},
        {[](auto& c) { c.low_freq = 8000.0f; }, "Kaldi fbank frequency bounds are invalid"},
        {[](auto& c) { c.high_freq = -8000.0f; }, "Kaldi fbank frequency bounds are invalid"},
        {[&](auto& c) { c.low_freq = nan; }, "Kaldi fbank frequency bounds are invalid"},
        {[&](auto& c) { c.high_freq = -inf; }, "Kaldi fbank frequency bounds are invalid"},
        {[](auto& c) { c.num_mels = 1 << 28, c.lfr_m = 8; }, "Kaldi fbank feature dimension overflow"},
        {[](auto& c) { c.apply_cmvn = true; }, "Kaldi fbank CMVN vectors must match the LFR feature dimension"},
        {[](auto& c) { c.apply_cmvn = true, c.cmvn_shift.assign(560, 0.0f), c.cmvn_scale.assign(559, 1.0f); },
         "Kaldi fbank CMVN vectors must match the LFR feature dimension"},
        {[](auto& c) { c.sample_rate = 2147483647, c.high_freq = 0.0f, c.frame_length_ms = 2000.0f; },
         "Kaldi fbank frame settings exceed the supported sample count"},
        {[](auto& c) { c.sample_rate = 2147483647, c.high_freq = 0.0f, c.frame_shift_ms = 1001.0f; },
         "Kaldi fbank frame settings exceed the supported sample count"},
        {[](auto& c) { c.sample_rate = 100, c.high_freq = 0.0f, c.frame_shift_ms = 5.0f; },
         "Kaldi fbank frame settings round to zero samples"},
    };
    for (const Case& c : cases) {
        KaldiFbankConfig config = recogniser_config();
        c.change(config);
        try {
            // The signal is shorter than a frame, so the configuration has to be checked before
            // the early result for short input.
            compute_kaldi_fbank_lfr(test_signal(100), config);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            // Another exception type is not caught here and fails the test as well.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Boundaries that are accepted: four mels, pre-emphasis 0 and 1, the upper edge at Nyquist, and
    // unchecked CMVN vectors while CMVN is off.
    for (Change change :
         std::vector<Change>{[](auto& c) { c.num_mels = 4; }, [](auto& c) { c.preemphasis = 1.0f; },
                             [](auto& c) { c.preemphasis = 0.0f; }, [](auto& c) { c.cmvn_shift.assign(3, 0.0f); }}) {
        KaldiFbankConfig config = recogniser_config();
        change(config);
        // 1000 samples give four frames, so the accepted settings run through the whole
        // computation and not just the checks.
        EXPECT_NO_THROW(compute_kaldi_fbank_lfr(test_signal(1000), config));
    }
}

// The function returns a reference to a stored table, and callers may compare or keep its address.
// With size 5 the phases are quarter turns, so the weight is 0 at the start and 1 in the middle.
TEST(KaldiFbank, povey_windows_are_computed_once_per_size_and_shared) {
    const std::vector<float>& five = kaldi_povey_window(5);
    ASSERT_EQ(five.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(five[static_cast<size_t>(i)],
                  std::pow(0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / 4.0f), 0.85f));
    }
    EXPECT_EQ(five.front(), 0.0f);
    EXPECT_EQ(five[2], 1.0f);

    // Each thread writes its own slot, so the slots need no lock. Size 777 is not requested
    // earlier in this test, which lets the threads meet while the table is first built.
    std::vector<const std::vector<float>*> seen(8);
    {
        // A jthread joins when it is destroyed, so leaving this block guarantees that all eight
        // pointers are written before they are read.
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &kaldi_povey_window(777); });
    }
    // Compares addresses, not contents: equal but separate tables would mean that a window was
    // built more than once.
    for (const auto* window : seen) EXPECT_EQ(window, &kaldi_povey_window(777));
    // The formula divides by size - 1; a one-sample window is the weight 1.
    EXPECT_EQ(kaldi_povey_window(1), std::vector<float>{1.0f});
    for (int64_t size : {int64_t{0}, int64_t{-3}}) {
        try {
            kaldi_povey_window(size);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Kaldi Povey window size must be positive");
        }
    }
}

}  // namespace
}  // namespace engine::audio
