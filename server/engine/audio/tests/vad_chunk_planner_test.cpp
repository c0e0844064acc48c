/*
 * Checks how speech segments from a voice activity detector become chunk ranges for long audio.
 * The first half calls plan_chunks_from_speech_segments with plain numbers and compares the whole
 * list of ranges, or the message of the error thrown. The second half goes through
 * plan_vad_audio_chunks with a FakeVadSession, which hands back the segments it was built with and
 * records its calls and the requests it got. Together the tests fix an order of work: the buffer
 * format is checked first, then the session is prepared and run, and after that the options and
 * segments are checked. Segments and chunks count frames, not samples.
 */
#include "engine/audio/vad_chunk_planner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/buffered_audio_source.h"
#include "fake_vad_session.h"
#include "test_support/thrown_message.h"

namespace engine::audio {
namespace {

using engine::testing::thrown_message;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Nothing is sorted or checked here, so reversed, empty or negative ranges reach the planner as
// written. The other fields are the same for each segment, as the tests vary just the bounds.
std::vector<runtime::Segment> segments(const Ranges& ranges) {
    std::vector<runtime::Segment> result;
    for (auto [start, end] : ranges) result.push_back(runtime::Segment{start, end, 0.9f, ""});
    return result;
}

// Turns the chunks back into plain pairs, so that one EXPECT_EQ compares their number and order as
// well as their bounds.
Ranges plan(const Ranges& speech, int64_t total, VadAudioChunkOptions options) {
    Ranges result;
    for (const AudioChunkRange& r : plan_chunks_from_speech_segments(segments(speech), total, options)) {
        result.emplace_back(r.start, r.end);
    }
    return result;
}

struct PlanCase {
    const char* name;
    Ranges speech;
    int64_t total;
    VadAudioChunkOptions options;  // max, gap, padding
    // Start and exclusive end of each chunk: adjoining chunks share a number, as in {0, 30000},
    // {30000, 60000}.
    Ranges expected;
    // googletest finds this by argument-dependent lookup; without it, a failing case would be
    // printed as the raw bytes of the struct.
    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

// The instantiation below registers these cases as Cases/SpeechSegmentPlan, so they do not clash
// with the plain TESTs that use the bare suite name.
class SpeechSegmentPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SpeechSegmentPlan, gives_the_expected_chunks) {
    const PlanCase& c = GetParam();
    EXPECT_EQ(plan(c.speech, c.total, c.options), c.expected) << c.name;
}

// The merge gap is measured between padded ranges. With padding 4000, speech ending at 20000 and
// speech starting at 35000 leave 31000 - 24000 = 7000, within the 8000 allowed, though the bare
// silence is 15000; a start at 37000 leaves 9000, which is too wide. The maximum counts the
// padding as well: in the first case the joined range 6000..44000 is 38000 long, over 30000, so a
// second chunk is needed. It starts at 24000, where the first ended, and not at its own padded
// start of 21000, which would overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeechSegmentPlan,
    ::testing::Values(PlanCase{"padded overlap is cut before the second speech",
                               {{10000, 20000}, {25000, 40000}},
                               100000,
                               {30000, 8000, 4000},
                               {{6000, 24000}, {24000, 44000}}},
                      PlanCase{"a long enough chunk takes both",
                               {{10000, 20000}, {25000, 40000}},
                               100000,
                               {60000, 8000, 4000},
                               {{6000, 44000}}},
                      PlanCase{"a gap wider than the merge gap starts a new chunk",
                               {{10000, 20000}, {37000, 40000}},
                               100000,
                               {30000, 8000, 4000},
                               {{6000, 24000}, {33000, 44000}}},
                      PlanCase{"a gap within the merge gap is bridged",
                               {{10000, 20000}, {35000, 40000}},
                               100000,
                               {60000, 8000, 4000},
                               {{6000, 44000}}},
                      PlanCase{"long speech is split into pieces of the maximum",
                               {{0, 70000}},
                               100000,
                               {30000, 8000, 0},
                               {{0, 30000}, {30000, 60000}, {60000, 70000}}},
                      PlanCase{
                          "padding is clipped to the audio", {{1000, 99000}}, 100000, {200000, 0, 4000}, {{0, 100000}}},
                      PlanCase{"unsorted and nested segments are planned in order",
                               {{50000, 60000}, {10000, 20000}, {12000, 15000}},
                               100000,
                               {30000, 1000, 0},
                               {{10000, 20000}, {50000, 60000}}},
                      // The first chunk holds speech up to 20000 and has room up to 30000: the bridged gap would make
                      // it too long, so a new chunk starts at the cursor.
                      PlanCase{"bridging that would grow the chunk too long starts a new chunk",
                               {{5000, 20000}, {22000, 40000}},
                               100000,
                               {25000, 5000, 0},
                               {{5000, 20000}, {22000, 40000}}},
                      // Touching speech without a silence to cut in: the chunk is filled to its maximum first.
                      PlanCase{"touching speech fills the chunk to its maximum",
                               {{0, 10000}, {5000, 25000}},
                               100000,
                               {15000, 0, 0},
                               {{0, 15000}, {15000, 25000}}},
                      PlanCase{"no segments give no chunks", {}, 100000, {30000, 8000, 4000}, {}}),
    [](const auto& info) {
        // googletest accepts just letters, digits and underscores in a parameter name and requires
        // the names to be unique, so two cases must differ in more than punctuation. "a long
        // enough chunk takes both" becomes a_long_enough_chunk_takes_both.
        std::string name = info.param.name;
        for (char& ch : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// The first rows break several rules at once, and the message shows which check comes first:
// total, then maximum, merge gap, padding, and the segments last. A segment needs 0 <= start < end
// <= total, so the empty {20, 20} and the reversed {30, 20} are refused, as is {90, 101} against a
// total of 100. One bad segment fails the whole plan, even after a good one such as {0, 10}.
TEST(SpeechSegmentPlan, bad_options_and_segments_are_rejected_in_order) {
    struct Case {
        Ranges speech;
        int64_t total;
        VadAudioChunkOptions options;
        const char* message;
    } cases[] = {
        {{{0, 10}}, 0, {0, -1, -1}, "Audio chunker requires positive audio samples"},
        {{{0, 10}}, 100, {0, -1, -1}, "Audio chunker requires positive max VAD chunk samples"},
        {{{0, 10}}, 100, {50, -1, -1}, "Audio VAD chunker merge_gap_samples must be non-negative"},
        {{{0, 10}}, 100, {50, 0, -1}, "Audio VAD chunker padding_samples must be non-negative"},
        {{{0, 10}, {20, 20}}, 100, {50, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
        {{{-1, 10}}, 100, {50, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
        {{{90, 101}}, 100, {50, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
        {{{30, 20}}, 100, {50, 0, 0}, "Audio VAD chunker speech segment span is outside audio bounds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] { plan_chunks_from_speech_segments(segments(c.speech), c.total, c.options); }),
                  c.message);
    }
}

TEST(SpeechSegmentPlan, huge_padding_and_maximum_do_not_overflow) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Adding this padding to the end at 20 would pass the largest int64_t, which is undefined
    // behaviour for signed integers. The planner has to clip to the audio bounds without forming
    // such a sum, which gives 0..100.
    EXPECT_EQ(plan({{10, 20}}, 100, {max, max, max}), (Ranges{{0, 100}}));
}

// Samples are interleaved, two per frame, so 100000 frames give 200000 samples. A constant value
// is enough, since the segments come from the fake session and not from the sound.
runtime::AudioBuffer stereo(int64_t frames) {
    runtime::AudioBuffer audio;
    audio.sample_rate = 16000;
    audio.channels = 2;
    audio.samples.assign(static_cast<size_t>(frames * 2), 0.25f);
    return audio;
}

TEST(VadAudioChunks, session_is_prepared_for_the_whole_buffer_then_run_once_on_it) {
    testing::FakeVadSession session(segments({{10000, 20000}, {25000, 40000}}));
    const runtime::AudioBuffer audio = stereo(100000);
    const std::vector<AudioChunkRange> chunks = plan_vad_audio_chunks(audio, session, {30000, 8000, 4000});

    // A failed ASSERT leaves the test at once, so the indexing below cannot run on a shorter
    // vector. The ASSERTs further down guard the dereferences after them in the same way.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].start, 6000);
    EXPECT_EQ(chunks[1].end, 44000);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"prepare", "run"}));
    ASSERT_TRUE(session.prepared_with && session.prepared_with->audio);
    EXPECT_EQ(session.prepared_with->audio->sample_rate, 16000);
    // The prepare request counts samples over both channels, while the chunk bounds above are in
    // frames.
    EXPECT_EQ(session.prepared_with->audio->sample_count, 200000);
    EXPECT_TRUE(session.prepared_with->options.empty());
    ASSERT_TRUE(session.ran_with && session.ran_with->audio_input);
    EXPECT_EQ(session.ran_with->audio_input->samples, audio.samples);
    EXPECT_EQ(session.ran_with->audio_input->channels, 2);
    EXPECT_TRUE(session.ran_with->options.empty());
}

TEST(VadAudioChunks, a_source_is_handed_over_as_it_is_or_decoded_for_a_session_that_cannot_read_one) {
    const runtime::AudioBuffer audio = stereo(100000);
    const runtime::BufferedAudioSource source(audio);
    testing::FakeVadSession decoding(segments({{10000, 20000}, {25000, 40000}}));
    testing::FakeVadSession reading(segments({{10000, 20000}, {25000, 40000}}));
    reading.reads_sources = true;
    // The plan made from the buffer is the yardstick: a source over the same audio has to give the
    // same chunks, whichever way the session takes it.
    const std::vector<AudioChunkRange> expected = plan_vad_audio_chunks(audio, decoding, {30000, 8000, 4000});
    for (testing::FakeVadSession* session : {&decoding, &reading}) {
        // The yardstick run already logged prepare and run on `decoding`; without the clear its
        // list would hold four calls.
        session->calls.clear();
        const std::vector<AudioChunkRange> chunks = plan_vad_audio_chunks(source, *session, {30000, 8000, 4000});
        ASSERT_EQ(chunks.size(), expected.size());
        EXPECT_EQ(chunks[1].start, expected[1].start);
        EXPECT_EQ(session->calls, (std::vector<std::string>{"prepare", "run"}));
        ASSERT_TRUE(session->prepared_with && session->prepared_with->audio);
        EXPECT_EQ(session->prepared_with->audio->sample_count, 200000);
        ASSERT_TRUE(session->ran_with);
        if (session->reads_sources) {
            EXPECT_FALSE(session->ran_with->audio_input);
            // An equal address shows that the session got the caller's object and not a copy.
            // `source` lives on this test's stack, so the pointer in the request must not delete
            // it.
            EXPECT_EQ(session->ran_with->audio_source.get(), &source);
        } else {
            ASSERT_TRUE(session->ran_with->audio_input);
            EXPECT_EQ(session->ran_with->audio_input->samples, audio.samples);
        }
    }
}

TEST(VadAudioChunks, segments_are_frames_so_the_total_is_samples_over_channels) {
    // 1000 stereo frames: a segment ending at frame 1000 is inside, one ending at 1001 is not.
    testing::FakeVadSession inside(segments({{0, 1000}}));
    EXPECT_EQ(plan_vad_audio_chunks(stereo(1000), inside, {5000, 0, 0}).size(), 1u);
    // 2000 samples over 2 channels make a total of 1000 frames. If the sample count were taken as
    // the total, 1001 would pass.
    testing::FakeVadSession outside(segments({{0, 1001}}));
    EXPECT_EQ(thrown_message([&] {
                  plan_vad_audio_chunks(stereo(1000), outside, {5000, 0, 0});
              }),
              "Audio VAD chunker speech segment span is outside audio bounds");
    // The bounds can be checked only once the session has returned its segments, so both calls
    // have been made by then.
    EXPECT_EQ(outside.calls, (std::vector<std::string>{"prepare", "run"}));
}

TEST(VadAudioChunks, buffer_format_is_checked_before_the_session_runs) {
    runtime::AudioBuffer no_channels = stereo(10);
    // Zero would become the divisor when samples are turned into frames, so it has to be caught
    // before that step.
    no_channels.channels = 0;
    runtime::AudioBuffer odd = stereo(10);
    // Leaves 19 samples for 2 channels, so the last frame is incomplete.
    odd.samples.pop_back();
    testing::FakeVadSession session(segments({{0, 5}}));
    EXPECT_EQ(thrown_message([&] {
                  plan_vad_audio_chunks(no_channels, session, {100, 0, 0});
              }),
              "Audio VAD chunker requires positive audio channels");
    EXPECT_EQ(thrown_message([&] {
                  plan_vad_audio_chunks(odd, session, {100, 0, 0});
              }),
              "Audio VAD chunker input size is not divisible by channel count");
    // One session serves both failures, so an empty log means that neither of them got as far as
    // prepare.
    EXPECT_TRUE(session.calls.empty());
}

TEST(VadAudioChunks, option_checks_run_after_the_session_and_session_failures_pass_through) {
    testing::FakeVadSession session(segments({{0, 5}}));
    EXPECT_EQ(thrown_message([&] {
                  // The maximum of 0 is noticed by the planning step, after the session has done
                  // its work. A caller who wants bad options caught before a detector run has to
                  // check them first.
                  plan_vad_audio_chunks(stereo(10), session, {0, 0, 0});
              }),
              "Audio chunker requires positive max VAD chunk samples");
    EXPECT_EQ(session.calls, (std::vector<std::string>{"prepare", "run"}));

    testing::FakeVadSession failing(segments({}));
    // Makes the fake throw this text from prepare. The planner must neither reword it nor go on to
    // run, so a single call is logged.
    failing.prepare_error = "Silero VAD 16k model only supports sample_rate=16000";
    EXPECT_EQ(thrown_message([&] {
                  plan_vad_audio_chunks(stereo(10), failing, {100, 0, 0});
              }),
              "Silero VAD 16k model only supports sample_rate=16000");
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"prepare"}));
}

}  // namespace
}  // namespace engine::audio
