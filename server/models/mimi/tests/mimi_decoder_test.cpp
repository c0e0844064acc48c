// The decoder handle and runtime: checks before any work, latent de-normalisation, the runtime cache,
// fresh state per decode, and the three strategies agreeing with each other.
#include <gtest/gtest.h>

#include "models/mimi/mimi_full_decoder.h"
#include "models/mimi/mimi_single_graph_decoder.h"
#include "models/mimi/tests/mimi_test_fixture.h"
#include "test_support/thrown_message.h"

namespace engine::models::mimi::testing {
namespace {

using engine::testing::thrown_message;

using MimiDecoderTest = MimiTinyWeightsTest;

// full false selects step-by-step decoding and true the chunked path; chunk_frames is the tail
// chunk size, counted in transformer frames.
MimiDecodeOptions strategy(bool full, int64_t chunk_frames = 90) {
    MimiDecodeOptions options;
    options.use_full_mimi = full;
    options.full_chunk_frames = chunk_frames;
    return options;
}

// Each call below breaks a rule that is checked on entry. The exact messages show which check
// fired, and the state afterwards shows that nothing had been produced or built by then.
TEST_F(MimiDecoderTest, checks_steps_latents_and_statistics_before_building_anything) {
    MimiFullDecoder decoder(size().decoder);
    const int64_t l = size().decoder.latent_size;
    const std::vector<float> ones(static_cast<size_t>(l), 1.0f);
    // A marker value: if a rejected call cleared or filled the output, the comparison further down
    // would notice.
    std::vector<float> out{42.0f};
    struct Case {
        std::vector<float> latents;
        int64_t steps;
        std::vector<float> mean;
        const char* message;
    };
    // The first case passes no latents for 0 steps, so the counts agree and the step check alone
    // can object. The second has both a short latent and an empty mean, which pins the order:
    // latent count before statistics. The third has a full latent and a mean of one value, so the
    // statistics are what is left to reject.
    const std::vector<Case> cases{
        {{}, 0, ones, "PocketTTS audio decoder requires positive step count"},
        {std::vector<float>(static_cast<size_t>(l - 1)),
         1,
         {},
         "PocketTTS audio decoder latent count does not match steps * latent_size"},
        {std::vector<float>(static_cast<size_t>(l)),
         1,
         {1.0f},
         "PocketTTS latent normalization stats must match Mimi latent_size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] {
                      decode_latents_to_audio(decoder, out, binding(), nullptr, c.mean, ones, c.latents, c.steps,
                                              strategy(true));
                  }),
                  c.message);
    }
    // The same rules hold when decode is called directly, without the normalising wrapper, and
    // under its own messages.
    EXPECT_EQ(thrown_message([&] { decoder.decode(out, binding(), nullptr, {}, 0, strategy(true)); }),
              "PocketTTS Mimi decoder requires positive step count");
    // ones holds the values of one step, while two steps need twice as many.
    EXPECT_EQ(thrown_message([&] { decoder.decode(out, binding(), nullptr, ones, 2, strategy(true)); }),
              "PocketTTS Mimi decoder latents must match steps * latent_size");
    EXPECT_EQ(out, std::vector<float>{42.0f});
    // No runtime exists yet, so the checks ran before the costly construction.
    EXPECT_EQ(decoder.runtime(), nullptr);
    // Chunk sizes of zero would make the chunk loops endless.
    EXPECT_EQ(thrown_message([&] { decoder.decode(out, binding(), nullptr, ones, 1, strategy(true, 0)); }),
              "Mimi full decoder chunk sizes must be positive");
}

TEST_F(MimiDecoderTest, latents_are_denormalised_per_channel_and_unit_statistics_change_nothing) {
    const int64_t l = size().decoder.latent_size;
    const int64_t steps = 3;
    const std::vector<float> latents = seeded_values(static_cast<size_t>(steps * l), 5);
    std::vector<float> mean(static_cast<size_t>(l));
    std::vector<float> std_dev(static_cast<size_t>(l));
    std::vector<float> denormalised = latents;
    // Mean and deviation differ from channel to channel (0, 0.1, 0.2 and 1, 1.5, 2 for the first
    // three), so applying the wrong channel's statistics would change the audio.
    for (int64_t c = 0; c < l; ++c) {
        mean[static_cast<size_t>(c)] = 0.1f * static_cast<float>(c);
        std_dev[static_cast<size_t>(c)] = 1.0f + 0.5f * static_cast<float>(c);
    }
    // Latents lie step after step with l values each, so i % l is the channel: index l + 1 is
    // channel 1 of the second step.
    for (size_t i = 0; i < denormalised.size(); ++i) {
        denormalised[i] = denormalised[i] * std_dev[i % l] + mean[i % l];
    }
    MimiFullDecoder decoder(size().decoder);
    std::vector<float> via_statistics;
    std::vector<float> direct;
    // One decode is given the statistics and raw latents, the other latents scaled above with mean
    // 0 and deviation 1. Both must reach the network with the same values.
    decode_latents_to_audio(decoder, via_statistics, binding(), nullptr, mean, std_dev, latents, steps, strategy(true));
    decode_latents_to_audio(decoder, direct, binding(), nullptr, std::vector<float>(static_cast<size_t>(l), 0.0f),
                            std::vector<float>(static_cast<size_t>(l), 1.0f), denormalised, steps, strategy(true));
    // A latent becomes upsample_stride transformer frames, and a transformer frame 120 samples.
    EXPECT_EQ(via_statistics.size(), static_cast<size_t>(steps * size().decoder.upsample_stride * 120));
    EXPECT_LT(max_abs_difference(via_statistics, direct), 1e-6f);
}

TEST_F(MimiDecoderTest, the_runtime_is_reused_while_its_key_holds_and_every_decode_starts_afresh) {
    const int64_t l = size().decoder.latent_size;
    const std::vector<float> latents = seeded_values(static_cast<size_t>(4 * l), 6);
    MimiFullDecoder decoder(size().decoder);
    std::vector<float> first;
    std::vector<float> second;
    // Its address is passed to each decode in this test, so that argument stays the same while the
    // options vary.
    const int assets = 0;
    decoder.decode(first, binding(), &assets, latents, 4, strategy(false));
    // Kept to compare identity: a reused runtime has the same address. Once the runtime may have
    // been replaced, the pointer is compared but not dereferenced.
    MimiFullDecoderRuntime* built = decoder.runtime();
    ASSERT_NE(built, nullptr);
    // Step by step, the transformer runs on the frames of one latent at a time.
    EXPECT_EQ(built->step_transformer_frames(), size().decoder.upsample_stride);
    decoder.decode(second, binding(), &assets, latents, 4, strategy(false));
    EXPECT_EQ(decoder.runtime(), built);
    // Exact equality: cache or convolution state left over from the first decode would alter the
    // second one's samples.
    EXPECT_EQ(first, second);

    // One more byte of context is enough to make the options differ. It must lead to another
    // runtime and yet leave the samples as they were.
    MimiDecodeOptions other_context = strategy(false);
    other_context.conv_context_bytes += 1;
    decoder.decode(second, binding(), &assets, latents, 4, other_context);
    EXPECT_NE(decoder.runtime(), built);
    EXPECT_EQ(first, second);

    // The second call meets a decoder that no longer has a runtime and must be accepted as well.
    decoder.reset_runtime();
    decoder.reset_runtime();
    EXPECT_EQ(decoder.runtime(), nullptr);
    // Decoding after a reset has to build a runtime again by itself.
    decoder.decode(second, binding(), &assets, latents, 4, strategy(false));
    EXPECT_EQ(first, second);
}

TEST_F(MimiDecoderTest, a_later_step_depends_on_earlier_latents_through_the_carried_state) {
    const int64_t l = size().decoder.latent_size;
    // Samples per latent, used below to cut the output at the step boundary.
    const int64_t per_step = size().decoder.upsample_stride * 120;
    std::vector<float> latents = seeded_values(static_cast<size_t>(2 * l), 7);
    MimiFullDecoder decoder(size().decoder);
    std::vector<float> a;
    std::vector<float> b;
    decoder.decode(a, binding(), nullptr, latents, 2, strategy(false));
    latents[0] += 1.0f;  // change only the first step's latent
    decoder.decode(b, binding(), nullptr, latents, 2, strategy(false));
    ASSERT_EQ(a.size(), static_cast<size_t>(2 * per_step));
    // The first step's samples differ anyway, as its latent was changed. The second latent is the
    // same in both runs, so a difference in this half must come through state carried over from
    // step one.
    const std::vector<float> a2(a.begin() + per_step, a.end());
    const std::vector<float> b2(b.begin() + per_step, b.end());
    // The bound equals the tolerance within which the strategies are taken to agree in the next
    // test, so the effect stands clear of that noise.
    EXPECT_GT(max_abs_difference(a2, b2), 1e-4f);
}

TEST_F(MimiDecoderTest, step_by_step_chunked_and_single_graph_decoding_agree) {
    const int64_t l = size().decoder.latent_size;
    const int64_t steps = 70;  // 280 transformer frames: the attention window slides
    const std::vector<float> latents = seeded_values(static_cast<size_t>(steps * l), 8);
    MimiFullDecoder decoder(size().decoder);
    std::vector<float> stepwise;
    // The step-by-step result is the reference for the chunked and the single-graph outputs.
    decoder.decode(stepwise, binding(), nullptr, latents, steps, strategy(false));
    ASSERT_EQ(stepwise.size(), static_cast<size_t>(steps * size().decoder.upsample_stride * 120));
    // At 4 frames per latent, chunks of 1, 2 and 7 frames have boundaries inside a latent. Chunks
    // of 50 and 90 leave a shorter last chunk (280 = 5 * 50 + 30 = 3 * 90 + 10), and 280 takes the
    // stream in one piece.
    for (const int64_t chunk : {1, 2, 7, 50, 90, 280}) {
        std::vector<float> chunked;
        decoder.decode(chunked, binding(), nullptr, latents, steps, strategy(true, chunk));
        EXPECT_LT(max_abs_difference(chunked, stepwise), 1e-4f) << "chunks of " << chunk << " frames";
    }
    MimiFullDecoderRuntime runtime(size().decoder, {});
    // Starts with two values to show that the call replaces the output instead of appending to it.
    std::vector<float> single{1.0f, 2.0f};
    // The runtime is called below the decoder handle and takes its latents channel by channel, so
    // the step-by-step layout has to be packed first.
    runtime.decode_single_graph(binding(), pack_latents_channel_major(latents, steps, l), steps, strategy(true),
                                single);
    EXPECT_LT(max_abs_difference(single, stepwise), 1e-4f);
}

// A stream fed one latent at a time gives exactly the samples of decoding its latents at once with the
// same strategy, whatever the chunk sizes, and starts afresh with every begin; a chunked stream hands
// samples on before it ends. A step of the wrong size or outside a stream fails before anything is decoded.
TEST_F(MimiDecoderTest, a_stream_of_latents_decodes_as_decoding_them_at_once_does) {
    const int64_t l = size().decoder.latent_size;
    const int64_t per_step = size().decoder.upsample_stride * 120;
    const int64_t steps = 70;  // 280 transformer frames: the window slides within the stream
    const std::vector<float> latents = seeded_values(static_cast<size_t>(steps * l), 9);
    MimiFullDecoder decoder(size().decoder);
    std::vector<float> streamed{7.0f};
    // The latent has the right size, so the missing begin_stream is what the call must object to.
    EXPECT_EQ(thrown_message(
                  [&] { decoder.decode_stream_step(binding(), std::vector<float>(l), strategy(false), streamed); }),
              "PocketTTS Mimi decoder stream was not begun");
    struct Case {
        MimiDecodeOptions options;
        const char* name;
    };
    // The two chunk sizes differ, so the boundaries of the tail and of its second stage do not
    // coincide.
    MimiDecodeOptions small_sub_chunks = strategy(true, 50);
    small_sub_chunks.stage2_chunk_frames = 70;
    const std::vector<Case> cases{{strategy(false), "step by step"},
                                  {strategy(true), "tail chunks of 90 frames"},
                                  {strategy(true, 7), "tail chunks shorter than a latent"},
                                  {strategy(true, 200), "tail chunks longer than a transformer block"},
                                  {small_sub_chunks, "tail chunks of 50 frames, stage 2 in sub-chunks of 70"}};
    for (const Case& c : cases) {
        std::vector<float> whole;
        // The reference uses the same options as the stream, which is why the comparison below can
        // be exact and not within a tolerance.
        decoder.decode(whole, binding(), nullptr, latents, steps, c.options);
        ASSERT_EQ(whole.size(), static_cast<size_t>(steps * per_step)) << c.name;
        // The second round reuses the decoder after a finished stream, so begin_stream has to drop
        // the state the first one left.
        for (int round = 0; round < 2; ++round) {
            decoder.begin_stream(binding(), nullptr, c.options);
            // Steps append their samples to the vector, so it must be emptied before each stream.
            streamed.clear();
            size_t before_end = 0;
            for (int64_t step = 0; step < steps; ++step) {
                const std::vector<float> latent(latents.begin() + step * l, latents.begin() + (step + 1) * l);
                decoder.decode_stream_step(binding(), latent, c.options, streamed);
                // After the loop this holds the sample count before end_stream, so the check below
                // shows that audio came out while latents were still being fed.
                before_end = streamed.size();
            }
            // Frames that did not fill a chunk come out here: with chunks of 90, 280 frames make
            // three chunks and leave 10. Without this call the stream would fall short of `whole`.
            decoder.end_stream(binding(), c.options, streamed);
            EXPECT_EQ(streamed, whole) << c.name << ", stream " << round;
            EXPECT_GT(before_end, 0u) << c.name;
        }
    }
    // The last round already ended its stream, so a second end is refused.
    EXPECT_EQ(thrown_message([&] { decoder.end_stream(binding(), strategy(true), streamed); }),
              "PocketTTS Mimi decoder stream was not begun");
    // Opens a stream so that the oversized latent is the single fault of the next call.
    decoder.begin_stream(binding(), nullptr, strategy(true));
    EXPECT_EQ(thrown_message(
                  [&] { decoder.decode_stream_step(binding(), std::vector<float>(l + 1), strategy(true), streamed); }),
              "PocketTTS Mimi decoder stream step must hold latent_size values");
    // A bad chunk size is refused when the stream begins, before a latent is handed over.
    EXPECT_EQ(thrown_message([&] { decoder.begin_stream(binding(), nullptr, strategy(true, 0)); }),
              "Mimi full decoder chunk sizes must be positive");
    // streamed still holds the last case's full output: none of the rejected calls added or
    // removed samples.
    EXPECT_EQ(streamed.size(), static_cast<size_t>(steps * per_step));
}

// Frames between layers: taken oldest first in the layout they came in, padded with zeros past what the
// queue holds, across appends of any sizes.
TEST(MimiFrameQueue, frames_come_out_oldest_first_and_padded_with_zeros) {
    MimiFrameQueue queue(2);
    // [2 channels, 3 frames]: channel 0 holds 1 2 3, channel 1 holds 11 12 13; only two frames are kept.
    queue.append({1, 2, 3, 11, 12, 13}, 3, 2);
    // Frame 3 was not kept, so the queue now holds 1, 2, 4 in channel 0 and 12 is followed by 14
    // in channel 1.
    queue.append({4, 14}, 1, 1);
    EXPECT_EQ(queue.frames(), 3);
    // The first argument is the number of frames to take, the second the width of each channel's
    // row in the result.
    EXPECT_EQ(queue.take(2, 2), (std::vector<float>{1, 2, 11, 12}));
    // The new frames go behind the one still waiting, giving 4, 5, 6.
    queue.append({5, 6, 15, 16}, 2, 2);
    // Two frames in rows of three: the third place is zero although frame 6 is queued, because
    // padding does not draw on further frames.
    EXPECT_EQ(queue.take(2, 3), (std::vector<float>{4, 5, 0, 14, 15, 0}));
    // Asks for four frames when one is left; the shortfall becomes zeros and the queue ends up
    // empty.
    EXPECT_EQ(queue.take(4, 4), (std::vector<float>{6, 0, 0, 0, 16, 0, 0, 0}));
    EXPECT_EQ(queue.frames(), 0);
}

TEST_F(MimiDecoderTest, the_single_graph_is_built_per_step_count_with_a_zero_prefix_below_the_window) {
    const int64_t l = size().decoder.latent_size;
    const int64_t s = size().decoder.upsample_stride;
    // The counts cover one step, the most steps that still fit the window, and one step more,
    // which exceeds it. int64_t{1} gives the braced list a single element type, which the loop
    // needs to deduce it.
    for (const int64_t steps : {int64_t{1}, kMimiAttentionWindow / s, kMimiAttentionWindow / s + 1}) {
        const MimiFullDecoderGraph graph(backend(), runtime::BackendKind::cpu, weights().decoder, size().decoder, steps,
                                         640ull << 20);
        // A single step leaves a prefix of the window minus s frames. Past the window the
        // difference is negative and is held at 0.
        EXPECT_EQ(graph.prefix_frames(), std::max<int64_t>(0, kMimiAttentionWindow - steps * s)) << steps;
    }
    MimiFullDecoderRuntime runtime(size().decoder, {});
    std::vector<float> out;
    // The values need no packing here, because the test looks at the output's size and the graph's
    // step count, not at the samples.
    runtime.decode_single_graph(binding(), seeded_values(static_cast<size_t>(2 * l), 9), 2, strategy(true), out);
    EXPECT_EQ(out.size(), static_cast<size_t>(2 * s * 120));
    EXPECT_EQ(runtime.single_graph_steps(), 2);
    // One value short of two steps: the graph for two steps exists already, so the size check is
    // what must stop the call.
    EXPECT_EQ(thrown_message([&] {
                  runtime.decode_single_graph(binding(), std::vector<float>(static_cast<size_t>(2 * l - 1)), 2,
                                              strategy(true), out);
              }),
              "Mimi full decoder runtime input size mismatch");
    // Cuts all three context sizes, to 1024 bytes in total, so that building a graph runs out of
    // room. Asking for 3 steps forces a build, as the graph at hand is for 2.
    MimiDecodeOptions tiny_context = strategy(true);
    tiny_context.conv_context_bytes = 1024;
    tiny_context.transformer_context_bytes = 0;
    tiny_context.tail_context_bytes = 0;
    EXPECT_EQ(thrown_message([&] {
                  runtime.decode_single_graph(binding(), seeded_values(static_cast<size_t>(3 * l), 9), 3, tiny_context,
                                              out);
              }),
              "Mimi full decoder graph allocation failed");
    EXPECT_EQ(runtime.single_graph_steps(), 2);  // the failed build kept the previous graph
}

}  // namespace
}  // namespace engine::models::mimi::testing
