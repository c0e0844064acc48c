/*
 * Checks how audio is cut into chunks, from the option texts down to the copied samples. The first
 * tests read the chunk mode and duration from option maps, the next ones plan fixed chunks over a
 * sample count, and the last ones copy a frame range out of an interleaved buffer. Failures are
 * compared by their whole message, so rewording an error or reordering the checks in the chunker
 * breaks these tests. Planning works on counts alone and needs no audio.
 */
#include "engine/audio/audio_chunking.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"

namespace engine::audio {
namespace {

using engine::testing::thrown_message;

// An empty text counts as absent. Other texts must match exactly: upper case, a leading space or
// part of a name is rejected rather than mapped to auto.
TEST(AudioChunkMode, the_five_texts_are_read_exactly_and_absence_means_auto) {
    struct Case {
        runtime::OptionMap options;
        AudioChunkMode expected;
    } cases[] = {
        {{}, AudioChunkMode::auto_},
        {{{"audio_chunk_mode", ""}}, AudioChunkMode::auto_},
        {{{"audio_chunk_mode", "auto"}}, AudioChunkMode::auto_},
        {{{"audio_chunk_mode", "fixed"}}, AudioChunkMode::fixed},
        {{{"audio_chunk_mode", "quiet_energy"}}, AudioChunkMode::quiet_energy},
        {{{"audio_chunk_mode", "vad"}}, AudioChunkMode::vad},
        {{{"audio_chunk_mode", "none"}}, AudioChunkMode::none},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_audio_chunk_mode(c.options), c.expected);
    for (const char* text : {"VAD", "Auto", " fixed", "energy"}) {
        EXPECT_EQ(thrown_message([&] {
                      parse_audio_chunk_mode({{"audio_chunk_mode", text}});
                  }),
                  "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none")
            << text;
    }
}

// An empty value is skipped as if the name were absent, and without a value the result is nullopt,
// so the caller has to choose a duration. Two names may be given together when their values agree.
TEST(AudioChunkDuration, is_read_from_the_first_of_four_names_without_a_default) {
    EXPECT_EQ(read_audio_chunk_duration({}), std::nullopt);
    EXPECT_EQ(read_audio_chunk_duration({{"audio_chunk_duration", "12.5"}}), 12.5f);
    EXPECT_EQ(read_audio_chunk_duration({{"audio_chunk_seconds", "10"}, {"audio_chunk_duration_seconds", "10"}}),
              10.0f);
    EXPECT_EQ(read_audio_chunk_duration({{"audio_chunk_duration_sec", "7"}, {"audio_chunk_duration", ""}}), 7.0f);
    // Differing values are an error instead of one name silently winning, and the message names
    // both options.
    EXPECT_EQ(thrown_message([] {
                  read_audio_chunk_duration({{"audio_chunk_duration_sec", "10"}, {"audio_chunk_seconds", "20"}});
              }),
              "conflicting option values for audio_chunk_duration_sec and audio_chunk_seconds");
    // Trailing text is refused even though the leading digits would parse, and the message carries
    // the name that was actually used.
    EXPECT_EQ(thrown_message([] {
                  read_audio_chunk_duration({{"audio_chunk_seconds", "10s"}});
              }),
              "audio_chunk_seconds must be a float");
}

// Holds the fields of a planned chunk with a defaulted comparison, so that a whole plan can be
// checked against a literal list in one expectation.
struct Span {
    int64_t index, start, length, window_start, offset_in_window;
    friend bool operator==(const Span&, const Span&) = default;
};

// The braces passed as options are read as chunk samples, hop samples and the count that switches
// on centring.
std::vector<Span> spans_of(int64_t total, FixedAudioChunkOptions options) {
    std::vector<Span> spans;
    for (const AudioChunkSpan& s : plan_fixed_audio_chunks(total, options)) {
        spans.push_back({s.index, s.start, s.length, s.window_start, s.offset_in_window});
    }
    return spans;
}

// With a hop of 4 over 10 samples the starts are 0, 4 and 8, and the last chunk keeps 10 - 8 = 2
// samples. With a hop of 2 the chunk at 6 already reaches the end, yet one more starts at 8
// because that is still inside the signal. A total of 8 ends exactly on a chunk and gives no empty
// tail.
TEST(FixedAudioChunks, chunks_start_every_hop_and_the_last_ones_are_shorter) {
    EXPECT_EQ(spans_of(10, {4, 4, 0}), (std::vector<Span>{{0, 0, 4, 0, 0}, {1, 4, 4, 4, 0}, {2, 8, 2, 8, 0}}));
    EXPECT_EQ(spans_of(10, {4, 2, 0}),
              (std::vector<Span>{{0, 0, 4, 0, 0}, {1, 2, 4, 2, 0}, {2, 4, 4, 4, 0}, {3, 6, 4, 6, 0}, {4, 8, 2, 8, 0}}));
    EXPECT_EQ(spans_of(8, {4, 4, 1}), (std::vector<Span>{{0, 0, 4, 0, 0}, {1, 4, 4, 4, 0}}));
    EXPECT_EQ(spans_of(1, {100, 100, 0}), (std::vector<Span>{{0, 0, 1, 0, 0}}));
}

// Centring moves the window, not the samples: start and length stay as they are. For 3 samples in
// a window of 8, (8 - 3) / 2 = 2 positions come first, so the window starts at -2, before the
// signal. A setting of 2 leaves the window at the chunk's start.
TEST(FixedAudioChunks, only_exactly_one_centres_a_short_tail_in_its_window) {
    EXPECT_EQ(spans_of(3, {8, 8, 1}), (std::vector<Span>{{0, 0, 3, -2, 2}}));
    EXPECT_EQ(spans_of(3, {8, 8, 2}), (std::vector<Span>{{0, 0, 3, 0, 0}}));
    // Tail of 2 in a window of 4: (4 - 2) / 2 = 1 frame before it; a tail of 1 rounds (4 - 1) / 2 down.
    EXPECT_EQ(spans_of(10, {4, 4, 1}), (std::vector<Span>{{0, 0, 4, 0, 0}, {1, 4, 4, 4, 0}, {2, 8, 2, 7, 1}}));
    EXPECT_EQ(spans_of(9, {4, 4, 1}), (std::vector<Span>{{0, 0, 4, 0, 0}, {1, 4, 4, 4, 0}, {2, 8, 1, 7, 1}}));
}

// After the first chunk the next start would be at or past the total, and stepping or adding the
// chunk size once more could leave the int64_t range. Both plans must stop after one chunk.
TEST(FixedAudioChunks, huge_hops_and_chunks_do_not_overflow) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(spans_of(max, {max, max, 0}), (std::vector<Span>{{0, 0, max, 0, 0}}));
    EXPECT_EQ(spans_of(5, {max, max - 1, 1}).size(), 1u);
}

// The second row is wrong in every value and must still report the input count, which pins the
// order of the checks.
TEST(FixedAudioChunks, bad_options_are_rejected_in_order) {
    struct Case {
        int64_t total;
        FixedAudioChunkOptions options;
        const char* message;
    } cases[] = {
        {0, {4, 4, 0}, "Audio chunker requires positive input samples"},
        {-1, {0, 0, 0}, "Audio chunker requires positive input samples"},
        {10, {0, 4, 0}, "Audio chunker requires positive chunk samples"},
        {10, {4, 0, 0}, "Audio chunker requires positive hop samples"},
        {10, {4, 5, 0}, "Audio chunker hop_samples must be <= chunk_samples"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrown_message([&] { plan_fixed_audio_chunks(c.total, c.options); }), c.message);
}

// Frame i holds i on the left and -i on the right, so a value shows both the frame and the channel
// it came from.
runtime::AudioBuffer stereo_ramp(int64_t frames) {
    runtime::AudioBuffer audio;
    audio.sample_rate = 16000;
    audio.channels = 2;
    for (int64_t i = 0; i < frames; ++i) {
        audio.samples.push_back(static_cast<float>(i));
        audio.samples.push_back(-static_cast<float>(i));
    }
    return audio;
}

// The range is start and exclusive end in frames: {3, 5} takes frames 3 and 4, which are samples 6
// to 9 of the interleaved buffer.
TEST(SliceAudioChunk, copies_the_frames_of_the_range_in_the_same_format) {
    const runtime::AudioBuffer slice = slice_audio_chunk(stereo_ramp(5), {3, 5});
    EXPECT_EQ(slice.sample_rate, 16000);
    EXPECT_EQ(slice.channels, 2);
    EXPECT_EQ(slice.samples, (std::vector<float>{3, -3, 4, -4}));
}

TEST(SliceAudioChunk, bad_buffers_and_ranges_are_rejected_in_order) {
    // Builds a fresh valid buffer for each case and applies one change to it, so that no fault
    // carries over to the next row.
    auto with = [](auto change) {
        runtime::AudioBuffer audio = stereo_ramp(5);
        change(audio);
        return audio;
    };
    // The first row breaks both the rate and the channel count to show that the rate is tested
    // first. Dropping one of ten samples leaves nine, which two channels cannot share. The ranges
    // cover an end past the last frame, a negative start and an empty range.
    struct Case {
        runtime::AudioBuffer audio;
        AudioChunkRange range;
        const char* message;
    } cases[] = {
        {with([](auto& a) { a.sample_rate = 0, a.channels = 0; }),
         {0, 1},
         "Audio chunker slice requires a positive sample rate"},
        {with([](auto& a) { a.channels = 0; }), {0, 1}, "Audio chunker requires positive audio channels"},
        {with([](auto& a) { a.samples.clear(); }), {0, 1}, "Audio chunker slice requires non-empty audio"},
        {with([](auto& a) { a.samples.pop_back(); }),
         {0, 1},
         "Audio chunker slice input size is not divisible by channel count"},
        {stereo_ramp(5), {0, 6}, "Audio chunker slice span is outside audio bounds"},
        {stereo_ramp(5), {-1, 2}, "Audio chunker slice span is outside audio bounds"},
        {stereo_ramp(5), {2, 2}, "Audio chunker slice span is outside audio bounds"},
    };
    for (const Case& c : cases) EXPECT_EQ(thrown_message([&] { slice_audio_chunk(c.audio, c.range); }), c.message);
}

}  // namespace
}  // namespace engine::audio
