// Session and request option rules, audio layout checks, transcript joining and chunk plans.
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/request_refusal.h"
#include "models/sense_asr/sense_asr_chunk_plan.h"
#include "models/sense_asr/sense_asr_options.h"

namespace sa = engine::community_models::sense_asr;
namespace rt = engine::runtime;
using engine::assets::TensorStorageType;

namespace {

// Declares canonical names only. The alias audio_chunk_seconds is absent on purpose of the folding
// test: it passes only if aliases are folded before names are checked against this list.
engine::model_spec::ModelContract contract() {
    engine::model_spec::ModelContract c;
    c.request_option_names = {"language", "enable_itn", "keep_tags", "audio_chunk_mode", "audio_chunk_duration_sec"};
    c.session_option_names = {"sense_asr.weight_type", "sense_asr.encoder_graph_arena_mb", "sense_asr.vad_model_path"};
    return c;
}

// Turns a throw into a comparable string. When nothing is thrown the fixed text comes back, so a
// missing error shows up as a mismatch in EXPECT_EQ; a thrown object not derived from
// std::exception passes through and fails the test.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

}  // namespace

TEST(SenseAsrOptions, weight_type_accepts_aliases_and_defaults_to_native) {
    rt::SessionOptions options;
    EXPECT_EQ(sa::read_sense_asr_weight_type(options), TensorStorageType::native);
    // Upper case is accepted, and so is the long spelling bfloat16 below; an unknown name throws
    // instead of falling back to native.
    options.values["sense_asr.weight_type"] = "F16";
    EXPECT_EQ(sa::read_sense_asr_weight_type(options), TensorStorageType::f16);
    options.values["sense_asr.weight_type"] = "bfloat16";
    EXPECT_EQ(sa::read_sense_asr_weight_type(options), TensorStorageType::bf16);
    options.values["sense_asr.weight_type"] = "nonsense";
    EXPECT_THROW(sa::read_sense_asr_weight_type(options), std::exception);
}

TEST(SenseAsrOptions, undeclared_session_options_of_the_family_or_of_none_are_refused) {
    rt::SessionOptions options;
    // The silero_vad option is not in the contract, yet it passes because its prefix belongs to
    // another family. Names with the sense_asr prefix, or with no prefix at all, must be declared.
    options.values = {{"silero_vad.weight_type", "f16"}, {"sense_asr.weight_type", "f16"}};
    EXPECT_NO_THROW(sa::check_session_option_names(options, contract(), "sense_asr", "SenseVoice"));
    // weight_type is refused although sense_asr.weight_type is declared: the prefix is part of the
    // name and is not filled in.
    for (const char* name : {"sense_asr.beam", "beam", "weight_type"}) {
        // A fresh copy each round, so that exactly one bad name is present and the message can be
        // matched against it.
        rt::SessionOptions with = options;
        with.values[name] = "4";
        EXPECT_THROW(sa::check_session_option_names(with, contract(), "sense_asr", "SenseVoice"),
                     engine::runtime::RequestRefusal)
            << name;
        EXPECT_EQ(message_of([&] { sa::check_session_option_names(with, contract(), "sense_asr", "SenseVoice"); }),
                  std::string("unknown SenseVoice session option: ") + name);
    }
}

TEST(SenseAsrOptions, chunk_duration_aliases_fold_to_the_canonical_name) {
    const auto normalized = sa::normalize_sense_asr_request_options({{"audio_chunk_seconds", "10"}}, contract());
    EXPECT_EQ(normalized, (rt::OptionMap{{"audio_chunk_duration_sec", "10"}}));
    // The caller gave two aliases, but the message names audio_chunk_duration and the canonical
    // name: the value of audio_chunk_seconds already sits under the canonical key when the second
    // alias is folded.
    EXPECT_EQ(message_of([] {
                  sa::normalize_sense_asr_request_options(
                      {{"audio_chunk_seconds", "10"}, {"audio_chunk_duration", "5"}}, contract());
              }),
              "SenseVoice request options contain both audio_chunk_duration and audio_chunk_duration_sec; use "
              "audio_chunk_duration_sec");
    EXPECT_EQ(message_of([] {
                  sa::normalize_sense_asr_request_options({{"temperature", "1"}}, contract());
              }),
              "unknown SenseVoice request option: temperature");
}

TEST(SenseAsrOptions, decode_request_reads_language_and_flags) {
    rt::TaskRequest request;
    // The request has no audio yet, so this must fail before any option is read.
    EXPECT_EQ(message_of([&] { sa::build_sense_decode_request(request); }), "SenseVoice run() requires audio_input");
    request.audio_input = rt::AudioBuffer{16000, 1, std::vector<float>(160, 0.0f)};
    sa::SenseDecodeRequest decode = sa::build_sense_decode_request(request);
    EXPECT_EQ(decode.language, "auto");
    EXPECT_TRUE(decode.enable_itn);
    EXPECT_FALSE(decode.keep_tags);
    // The language keeps the case it was given in, while the flags accept words such as off and
    // yes; any other word is refused with the list of accepted ones.
    request.options = {{"language", "EN"}, {"enable_itn", "off"}, {"keep_tags", "yes"}};
    decode = sa::build_sense_decode_request(request);
    EXPECT_EQ(decode.language, "EN");
    EXPECT_FALSE(decode.enable_itn);
    EXPECT_TRUE(decode.keep_tags);
    request.options = {{"enable_itn", "maybe"}};
    EXPECT_EQ(message_of([&] { sa::build_sense_decode_request(request); }),
              "enable_itn must be true/false, yes/no, on/off, or 1/0");
}

TEST(SenseAsrOptions, frame_count_checks_rate_then_channels_then_layout) {
    struct Case {
        rt::AudioBuffer audio;
        std::string message;
    };
    // The first case is wrong in both rate and channels, and the expected message shows that the
    // rate is checked first. The channel count must be checked before the layout, because the
    // divisibility test would otherwise divide by zero.
    const std::vector<Case> cases{
        {{0, 0, {}}, "SenseVoice audio requires a positive sample rate"},
        {{16000, 0, {}}, "SenseVoice audio requires positive channels"},
        {{16000, 2, std::vector<float>(7)}, "SenseVoice audio samples must be divisible by channel count"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { sa::checked_frame_count(c.audio); }), c.message);
    }
    // Frames are samples divided by channels, 8 / 2 = 4. An empty buffer is valid and counts as 0
    // frames.
    EXPECT_EQ(sa::checked_frame_count({16000, 2, std::vector<float>(8)}), 4);
    EXPECT_EQ(sa::checked_frame_count({16000, 1, {}}), 0);
}

TEST(SenseAsrOptions, transcript_pieces_join_with_a_space_only_between_ascii_words) {
    struct Case {
        std::string accumulated;
        std::string piece;
        std::string expected;
    };
    // The piece is trimmed first, and a blank piece changes nothing. A space goes in only when the
    // two characters that meet are ASCII letters or digits: "66" and "7" get one, a full stop
    // followed by "Next" does not, nor do the non-ASCII bytes of the third case.
    const std::vector<Case> cases{
        {"hello", "world", "hello world"},
        {"", "  hello ", "hello"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xB8\x96\xE7\x95\x8C", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},
        {"end.", "Next", "end.Next"},
        {"hello", " \t ", "hello"},
        {"route 66", " 7 ", "route 66 7"},
    };
    for (const Case& c : cases) {
        // A copy, because append_transcript_text changes its first argument in place.
        std::string text = c.accumulated;
        sa::append_transcript_text(text, c.piece);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(SenseAsrChunkPlan, fixed_chunks_tile_the_audio) {
    // 10 s at 16 kHz is 160000 samples, so 400000 samples give two full chunks and a last one of
    // 80000. Ranges are half-open: the end of one is the start of the next, with no gap or
    // overlap.
    const auto ranges = sa::plan_fixed_sense_asr_chunks(400000, 16000, 10.0f);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].start, 0);
    EXPECT_EQ(ranges[0].end, 160000);
    EXPECT_EQ(ranges[1].end, 320000);
    EXPECT_EQ(ranges[2].start, 320000);
    EXPECT_EQ(ranges[2].end, 400000);
}

TEST(SenseAsrChunkPlan, bad_durations_are_refused) {
    struct Case {
        float duration;
        std::string message;
    };
    // NaN compares false with everything, so a plain test for duration <= 0 would let it through.
    // 0.00001 s is 0.16 samples, which becomes an empty chunk. 1e15 s would be 1.6e19 samples,
    // beyond the int64_t maximum of about 9.2e18, so it has to be refused before the conversion to
    // an integer.
    const std::vector<Case> cases{
        {0.0f, "SenseVoice audio_chunk_duration_sec must be positive"},
        {-1.0f, "SenseVoice audio_chunk_duration_sec must be positive"},
        {std::nanf(""), "SenseVoice audio_chunk_duration_sec must be positive"},
        {0.00001f, "SenseVoice audio_chunk_duration_sec produced an empty chunk"},
        {1e15f, "SenseVoice audio_chunk_duration_sec is too large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { sa::plan_fixed_sense_asr_chunks(16000, 16000, c.duration); }), c.message)
            << c.duration;
    }
    // The voice activity options refuse an empty chunk with the same message as the fixed plan.
    EXPECT_EQ(message_of([] { sa::sense_asr_vad_options(16000, 0.00001f); }),
              "SenseVoice audio_chunk_duration_sec produced an empty chunk");
    const auto vad = sa::sense_asr_vad_options(16000, 30.0f);
    // At 16 kHz these are 30 s, 0.5 s and 0.25 s.
    EXPECT_EQ(vad.max_chunk_samples, 480000);
    EXPECT_EQ(vad.merge_gap_samples, 8000);
    EXPECT_EQ(vad.padding_samples, 4000);
}

TEST(SenseAsrChunkPlan, ranges_found_at_16k_map_back_to_the_input_rate) {
    // 44100 Hz input of 441000 frames; at 16 kHz it has 160000 frames.
    const std::vector<engine::audio::AudioChunkRange> at_16k{{0, 16000}, {16000, 48001}, {150000, 160000}};
    // Starts are rounded down and ends up, so mapping never cuts off part of a found range: 150000
    // * 2.75625 = 413437.5 becomes 413437. Exact products stay as they are, so 16000 maps to 44100
    // both as an end and as the next start, and the last end does not pass the 441000 input
    // frames.
    const auto mapped = sa::map_chunk_ranges_to_rate(at_16k, 160000, 16000, 441000, 44100);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(mapped[0].start, 0);
    EXPECT_EQ(mapped[0].end, 44100);
    EXPECT_EQ(mapped[1].start, 44100);
    EXPECT_EQ(mapped[1].end, 132303);  // ceil(48001 * 2.75625)
    EXPECT_EQ(mapped[2].start, 413437);
    EXPECT_EQ(mapped[2].end, 441000);
}
