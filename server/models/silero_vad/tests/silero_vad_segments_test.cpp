// Offline segmentation of window probabilities and the reading of the segmentation options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/request_refusal.h"
#include "models/silero_vad/silero_vad_segments.h"
#include "test_support/thrown_message.h"

namespace engine::models::silero_vad {
namespace {

// `windows` probabilities of 0 with `value` at every window of [first, last].
std::vector<float> with_speech(std::vector<float> p, int64_t first, int64_t last, float value = 0.9f) {
    // Both ends are included, so first 32 and last 62 mark 31 windows. The vector comes in by
    // value and is returned, which lets calls be nested to lay several ranges over one another.
    // The index is not checked: last must be below the vector's size.
    for (int64_t i = first; i <= last; ++i) {
        p[static_cast<size_t>(i)] = value;
    }
    return p;
}

// A window is 512 samples, so the audio length passed beside these vectors is the window count
// times 512: 100 windows go with 51200 samples.
std::vector<float> silence(int64_t windows) {
    return std::vector<float>(static_cast<size_t>(windows), 0.0f);
}

// Without a second argument the parser starts from the default options, so a case lists just the
// values in which it differs.
SileroVADOptions options_from(const runtime::OptionMap& values) {
    return parse_silero_vad_options(values);
}

struct SegmentCase {
    std::string name;
    std::vector<float> probabilities;
    // Length in samples, not windows. It bounds the last segment, which may otherwise reach past
    // the recording through its padding.
    int64_t audio_length;
    runtime::OptionMap options;
    std::vector<SampleRange> expected;
};

TEST(silero_vad_segments, windows_become_padded_segments_as_specified) {
    // Speech starts at 32 * 512 = 16384 and the first silent window is 63, at 32256. A pad of 30
    // ms is 480 samples on either side, which gives 15904 and 32736.
    const std::vector<float> one_second = with_speech(silence(100), 32, 62);
    // The pause covers windows 41 to 44. At window 44 the silence is 1536 samples old, below the
    // 1600 of the default 100 ms, and window 45 is speech again, so without a length limit this
    // stays one segment.
    const std::vector<float> long_speech = with_speech(with_speech(silence(200), 10, 40), 45, 169);
    // The minimum of 250 ms is 4000 samples: seven windows are 3584 and are dropped, eight are
    // 4096 and stay. Between windows 30 and 32 the gap is 512 samples, too small for two pads of
    // 480, so both sides get 256 and meet at 16128. A silence threshold of 0 cannot be undercut by
    // a probability of 0, so speech runs to the end. Values of 0.4 lie between 0.35 and 0.5 and
    // hold speech open through window 80.
    const std::vector<SegmentCase> cases = {
        {"one second of speech", one_second, 51200, {}, {{15904, 32736}}},
        {"speech up to the end", with_speech(silence(100), 32, 99), 51200, {}, {{15904, 51200}}},
        {"seven windows are too short", with_speech(silence(60), 20, 26), 30720, {}, {}},
        {"eight windows are kept", with_speech(silence(60), 20, 27), 30720, {}, {{9760, 14816}}},
        {"neighbours one window apart meet halfway",
         with_speech(with_speech(silence(80), 10, 30), 32, 50),
         40960,
         {{"min_silence_duration_ms", "0"}},
         {{4640, 16128}, {16128, 26592}}},
        {"long speech is cut at its longest silence",
         long_speech,
         102400,
         {{"max_speech_duration_s", "2"}},
         {{4640, 21472}, {22560, 54016}, {54016, 85472}}},
        {"long speech is cut at the exceeding window without the longest-silence rule",
         long_speech,
         102400,
         {{"max_speech_duration_s", "2"}, {"use_max_poss_sil_at_max_speech", "false"}},
         {{4640, 36096}, {36096, 67328}, {67328, 87520}}},
        {"a zero silence threshold never ends speech", one_second, 51200, {{"neg_threshold", "0"}}, {{15904, 51200}}},
        {"probabilities between the thresholds keep speech going",
         with_speech(with_speech(silence(100), 32, 62), 63, 80, 0.4f),
         51200,
         {},
         {{15904, 41952}}},
        {"no windows, no segments", {}, 0, {}, {}},
    };
    // For the 2 s limit of 32000 samples, the longest-silence rule ends the first piece at the
    // pause, 20992 + 480 = 21472, and the next starts at 23040 - 480 = 22560. Without the rule,
    // speech is cut at window 70 (35840) and resumes at window 71; half the 512-sample gap puts
    // the border at 36096. That piece has 31456 samples with its pads, so the limit holds for the
    // padded segment.
    for (const SegmentCase& c : cases) {
        EXPECT_EQ(compute_speech_segments(c.probabilities, c.audio_length, 16000, options_from(c.options)), c.expected)
            << c.name;
    }
}

TEST(silero_vad_segments, a_segment_limit_longer_than_any_recording_splits_nothing) {
    // Finite limits whose sample count passes the 64-bit range, at the common rates and at the highest
    // rate a WAV header can give: each must read as no limit at all, as the default does.
    const std::vector<float> long_speech = with_speech(with_speech(silence(200), 10, 40), 45, 169);
    // The single default segment proves that the pause in the middle does not split by itself, so
    // a split in the loop could come from the limit alone.
    const std::vector<SampleRange> unlimited = compute_speech_segments(long_speech, 102400, 16000, options_from({}));
    ASSERT_EQ(unlimited.size(), 1u);
    // Even the smallest limit gives 1e15 * 16000 = 1.6e19 samples, above the 9.2e18 that a signed
    // 64-bit integer holds. The default of 1e9 seconds stays below it at both rates.
    for (const char* limit : {"1e15", "1e30", "3.4e38"}) {
        for (const int32_t rate : {16000, 2147483647}) {
            // The comparison is with the default at the same rate, because pads and minimum
            // durations counted in samples change with the rate.
            EXPECT_EQ(
                compute_speech_segments(long_speech, 102400, rate, options_from({{"max_speech_duration_s", limit}})),
                compute_speech_segments(long_speech, 102400, rate, options_from({})))
                << limit << " s at " << rate << " Hz";
        }
    }
}

TEST(silero_vad_segments, options_default_and_replace_by_exact_name) {
    const SileroVADOptions defaults = parse_silero_vad_options({});
    EXPECT_FLOAT_EQ(defaults.threshold, 0.5f);
    EXPECT_EQ(defaults.min_speech_duration_ms, 250);
    EXPECT_EQ(defaults.min_silence_duration_ms, 100);
    EXPECT_EQ(defaults.speech_pad_ms, 30);
    EXPECT_FLOAT_EQ(defaults.max_speech_duration_s, 1e9f);
    EXPECT_FLOAT_EQ(defaults.neg_threshold, -1.0f);
    EXPECT_EQ(defaults.min_silence_at_max_speech_ms, 98);
    EXPECT_TRUE(defaults.use_max_poss_sil_at_max_speech);
    // The default of -1 stands for a derived silence threshold, 0.15 below the speech threshold:
    // 0.5 - 0.15 = 0.35. A value given by the caller, such as 0.05 below, is taken as it is.
    EXPECT_FLOAT_EQ(effective_neg_threshold(defaults), 0.35f);

    const SileroVADOptions given = parse_silero_vad_options({{"threshold", "0.1"},
                                                             {"min_speech_duration_ms", "10"},
                                                             {"min_silence_duration_ms", "20"},
                                                             {"speech_pad_ms", "5"},
                                                             {"max_speech_duration_s", "3.5"},
                                                             {"neg_threshold", "0.05"},
                                                             {"min_silence_at_max_speech_ms", "40"},
                                                             {"use_max_poss_sil_at_max_speech", "off"},
                                                             {"silero_vad.threshold", "0.9"}});
    // The prefixed key with 0.9 is in the same map and must have no effect, since names are
    // matched exactly.
    EXPECT_FLOAT_EQ(given.threshold, 0.1f);
    EXPECT_EQ(given.min_speech_duration_ms, 10);
    EXPECT_EQ(given.min_silence_duration_ms, 20);
    EXPECT_EQ(given.speech_pad_ms, 5);
    EXPECT_FLOAT_EQ(given.max_speech_duration_s, 3.5f);
    EXPECT_FLOAT_EQ(effective_neg_threshold(given), 0.05f);
    EXPECT_EQ(given.min_silence_at_max_speech_ms, 40);
    EXPECT_FALSE(given.use_max_poss_sil_at_max_speech);
    // A low threshold keeps the silence threshold above zero.
    EXPECT_FLOAT_EQ(effective_neg_threshold(parse_silero_vad_options({{"threshold", "0.1"}})), 0.01f);

    // Request options replace the session's values for one run; empty values keep them.
    const SileroVADOptions layered = parse_silero_vad_options({{"speech_pad_ms", "7"}, {"threshold", ""}}, given);
    EXPECT_EQ(layered.speech_pad_ms, 7);
    EXPECT_FLOAT_EQ(layered.threshold, 0.1f);
}

TEST(silero_vad_segments, unparsable_option_values_name_the_option) {
    const std::vector<std::pair<runtime::OptionMap, std::string>> cases = {
        {{{"threshold", "abc"}}, "threshold must be a float"},
        {{{"threshold", "0.5x"}}, "threshold must be a float"},
        {{{"speech_pad_ms", "1.5"}}, "speech_pad_ms must be an integer"},
        {{{"min_speech_duration_ms", "99999999999"}}, "min_speech_duration_ms is outside int range"},
        {{{"use_max_poss_sil_at_max_speech", "maybe"}},
         "use_max_poss_sil_at_max_speech must be true/false, yes/no, on/off, or 1/0"},
    };
    // The loop catches by hand and records a missing exception with ADD_FAILURE, which does not
    // leave the test, so the remaining cases still run.
    for (const auto& [values, message] : cases) {
        try {
            parse_silero_vad_options(values);
            ADD_FAILURE() << "no failure for " << message;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(silero_vad_segments, options_that_describe_no_usable_segments_are_refused) {
    // A negative pad would end segments before they start; a limit of no length would cut speech at
    // every window.
    const std::vector<std::pair<runtime::OptionMap, std::string>> cases = {
        {{{"speech_pad_ms", "-1"}}, "speech_pad_ms must be >= 0"},
        {{{"speech_pad_ms", "-2147483648"}}, "speech_pad_ms must be >= 0"},
        {{{"max_speech_duration_s", "0"}}, "max_speech_duration_s must be positive"},
        {{{"max_speech_duration_s", "-0"}}, "max_speech_duration_s must be positive"},
        {{{"max_speech_duration_s", "-1"}}, "max_speech_duration_s must be positive"},
        {{{"max_speech_duration_s", "-3.4e38"}}, "max_speech_duration_s must be positive"},
    };
    // The value -0 belongs in the list because negative zero compares equal to zero: a test for
    // below zero would let it through. The smallest int is there because its sign cannot be
    // flipped within int.
    for (const auto& [values, message] : cases) {
        EXPECT_EQ(engine::testing::thrown_message<runtime::RequestRefusal>([&] { parse_silero_vad_options(values); }),
                  message);
    }
    // The limits of the accepted range: no pad at all, and 1 ms of speech, which is 16 samples at
    // 16 kHz and far less than one window.
    const SileroVADOptions smallest =
        parse_silero_vad_options({{"speech_pad_ms", "0"}, {"max_speech_duration_s", "1e-3"}});
    EXPECT_EQ(smallest.speech_pad_ms, 0);
    EXPECT_FLOAT_EQ(smallest.max_speech_duration_s, 1e-3f);
}

}  // namespace
}  // namespace engine::models::silero_vad
