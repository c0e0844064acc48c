// The layer runtimes and tail graphs carry a stream across chunks exactly: overlap-add seams with the bias
// counted once, causal histories, and the transformer's window of W - 1 past frames.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "models/mimi/mimi_conv_runtimes.h"
#include "models/mimi/mimi_tail_graph.h"
#include "models/mimi/mimi_transformer_runtime.h"
#include "models/mimi/tests/mimi_test_fixture.h"
#include "test_support/thrown_message.h"

namespace engine::models::mimi::testing {
namespace {

using engine::testing::thrown_message;

constexpr uint64_t kContextBytes = 32ull << 20;

// Frames [start, start + count) of each channel of a [channels, total] buffer.
std::vector<float> frames_of(const std::vector<float>& x, int64_t channels, int64_t total, int64_t start,
                             int64_t count) {
    // The buffer holds one channel after another, so a time slice is one run per channel. With 2
    // channels, total 4, start 1 and count 2 it takes elements 1, 2, 5 and 6.
    std::vector<float> out;
    for (int64_t c = 0; c < channels; ++c) {
        out.insert(out.end(), x.begin() + c * total + start, x.begin() + c * total + start + count);
    }
    return out;
}

// Appends a [channels, count] chunk to per-channel rows.
void append_frames(std::vector<std::vector<float>>& rows, const std::vector<float>& chunk, int64_t count) {
    // Chunks are channel-major too, so appending them whole would put the second chunk's first
    // channel after the first chunk's last one. Keeping a row per channel lets each grow along
    // time.
    for (size_t c = 0; c < rows.size(); ++c) {
        rows[c].insert(rows[c].end(), chunk.begin() + static_cast<int64_t>(c) * count,
                       chunk.begin() + static_cast<int64_t>(c + 1) * count);
    }
}

// Joins the finished rows end to end, which gives the same [channels, total] layout as a single
// pass and makes the two comparable element by element.
std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

using MimiLayerRuntimesTest = MimiTinyWeightsTest;

// Compares both the samples and the final state, since a wrong history or overlap at the very end
// would not yet show in the audio.
TEST_F(MimiLayerRuntimesTest, tail_graphs_in_uneven_chunks_equal_one_pass_with_the_state_carried) {
    // Both tail sections, the upper one on transformer frames and the lower one on its output in
    // sub-chunks, with the histories and overlaps (bias counted once) carried in the decoder state.
    const MimiDecoderWeights& w = weights().decoder;
    const MimiDecoderDimensions& dimensions = size().decoder;
    const int64_t d = dimensions.d_model;
    const int64_t total = 12;
    const std::vector<float> x = seeded_values(static_cast<size_t>(d * total), 1);
    const auto run_chunks = [&](const std::vector<int64_t>& chunks, int64_t sub_chunk) {
        // The state is new for each run, and the graphs below are temporaries built for one chunk
        // length. It is therefore the only thing that carries the stream from one chunk to the
        // next.
        MimiDecoderState state = make_decoder_state(dimensions);
        std::vector<float> samples;
        std::vector<float> upper;
        std::vector<float> lower;
        int64_t start = 0;
        for (const int64_t n : chunks) {
            MimiTailGraph(backend(), runtime::BackendKind::cpu, w, dimensions, MimiTailSection::upper, n, kContextBytes)
                .run(frames_of(x, d, total, start, n), state, upper);
            // The upper section turns each transformer frame into 30 frames of 128 channels.
            EXPECT_EQ(static_cast<int64_t>(upper.size()), 128 * 30 * n) << "chunk of " << n;
            for (int64_t first = 0; first < 30 * n; first += sub_chunk) {
                // The last sub-chunk takes what is left: one transformer frame gives 30 frames,
                // which a sub-chunk of 7 splits into 7, 7, 7, 7 and 2.
                const int64_t m = std::min(sub_chunk, 30 * n - first);
                MimiTailGraph(backend(), runtime::BackendKind::cpu, w, dimensions, MimiTailSection::lower, m,
                              kContextBytes)
                    .run(frames_of(upper, 128, 30 * n, first, m), state, lower);
                // Four samples per frame on top of the factor 30 make 120 samples per transformer
                // frame.
                EXPECT_EQ(static_cast<int64_t>(lower.size()), 4 * m);
                samples.insert(samples.end(), lower.begin(), lower.end());
            }
            start += n;
        }
        return std::make_pair(samples, state);
    };
    // The reference run: one upper pass over 12 frames, then one lower pass over all 360 of its
    // output frames.
    const auto whole = run_chunks({total}, 30 * total);
    ASSERT_EQ(static_cast<int64_t>(whole.first.size()), kMimiSamplesPerFrame * total);
    // Each chunk list adds up to the 12 frames of the reference. A sub-chunk of 360 exceeds the
    // longest chunk's 300 frames, so the lower section runs once per chunk; 7 leaves remainders,
    // and 1 makes the lower section live on its carried state alone. Chunks of 1 and 2 are also
    // shorter than the six-frame input history, which then has to keep older frames.
    for (const auto& [chunks, sub_chunk] :
         std::vector<std::pair<std::vector<int64_t>, int64_t>>{{{1, 1, 10}, 360}, {{1, 2, 7, 2}, 7}, {{6, 6}, 1}}) {
        const auto chunked = run_chunks(chunks, sub_chunk);
        EXPECT_LT(max_abs_difference(chunked.first, whole.first), 1e-5f) << "first chunk " << chunks[0];
        // Each of the three stages carries its own overlap and residual history, and a drift in
        // one is reported by its index.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_LT(
                max_abs_difference(chunked.second.stage_overlaps[i].buffer, whole.second.stage_overlaps[i].buffer),
                1e-5f)
                << "stage " << i;
            EXPECT_LT(
                max_abs_difference(chunked.second.residual_first[i].history, whole.second.residual_first[i].history),
                1e-5f)
                << "stage " << i;
        }
        // This history is copied input, so it must match bit for bit. The other buffers hold
        // computed values, which may round differently in graphs of another length and get a
        // tolerance.
        EXPECT_EQ(chunked.second.input_history.history, whole.second.input_history.history);
        EXPECT_LT(max_abs_difference(chunked.second.output_history.history, whole.second.output_history.history),
                  1e-5f);
    }
    // The input history is the last six transformer frames as they came in.
    EXPECT_EQ(whole.second.input_history.history, frames_of(x, d, total, total - 6, 6));
}

// A caller must be able to correct a rejected chunk and go on with the same stream, so a failed
// call may change neither the state nor the output.
TEST_F(MimiLayerRuntimesTest, size_mismatches_fail_before_computing_and_leave_the_stream_state) {
    const MimiDecoderWeights& w = weights().decoder;
    const int64_t in = size().decoder.d_model;
    MimiTailGraph upper(backend(), runtime::BackendKind::cpu, w, size().decoder, MimiTailSection::upper, 2,
                        kContextBytes);
    MimiDecoderState state = make_decoder_state(size().decoder);
    // Zeros could hide a write to a fresh overlap, so a recognisable 0.5 is put there first.
    state.stage_overlaps[0].buffer.assign(state.stage_overlaps[0].buffer.size(), 0.5f);
    // One value short of the two frames the graph was built for.
    const std::vector<float> short_input(static_cast<size_t>(in * 2 - 1), 1.0f);
    std::vector<float> output;
    EXPECT_EQ(thrown_message([&] { upper.run(short_input, state, output); }), "Mimi tail graph input size mismatch");
    EXPECT_EQ(state.stage_overlaps[0].buffer, std::vector<float>(state.stage_overlaps[0].buffer.size(), 0.5f));
    // A state of the wrong shape has to be refused as well, even when the input itself has the
    // right size.
    MimiDecoderState foreign = state;
    foreign.input_history.history.pop_back();
    EXPECT_EQ(thrown_message([&] { upper.run(std::vector<float>(static_cast<size_t>(in * 2)), foreign, output); }),
              "Mimi tail graph input size mismatch");
    // Checked after both refusals: neither one has sized or filled the output vector.
    EXPECT_TRUE(output.empty());

    Conv1dRuntime conv(backend(), runtime::BackendKind::cpu, kContextBytes, w.conv11.weight, w.conv11.bias, 64, 5, 1, 3,
                       1, 1);
    // The runtime was built for 64 channels by 5 frames, so 4 frames are refused instead of being
    // computed as a shorter chunk.
    EXPECT_EQ(thrown_message([&] { return conv.run(std::vector<float>(64 * 4)); }),
              "Conv1dRuntime input size mismatch");

    // The upsampler's overlap enters its graph: a chunk or an overlap of another size is refused first.
    const int64_t s = size().decoder.upsample_stride;
    DepthwiseConvTranspose1dRuntime upsample(backend(), runtime::BackendKind::cpu, kContextBytes, w.upsample, 2, in,
                                             2 * s, static_cast<int32_t>(s));
    // The kernel spans 2 * s outputs and advances by s, so s frames per channel spill into the
    // next chunk. That is the only overlap length that fits this layer.
    OverlapState overlap(in, s);
    overlap.buffer.assign(overlap.buffer.size(), 0.5f);
    OverlapState short_overlap(in, s - 1);
    const std::vector<float> chunk(static_cast<size_t>(in * 2), 1.0f);
    // The first case pairs a short chunk with a good overlap, the second a good chunk with a short
    // overlap. Pointers let the calls work on the real overlap objects, and the name state here
    // hides the decoder state above.
    for (const auto& [input, state] :
         {std::pair{std::vector<float>(chunk.size() - 1), &overlap}, std::pair{chunk, &short_overlap}}) {
        EXPECT_EQ(thrown_message([&] { return upsample.run(input, in, 2, 2 * s, static_cast<int32_t>(s), *state); }),
                  "DepthwiseConvTranspose1dRuntime input size mismatch");
    }
    EXPECT_EQ(overlap.buffer, std::vector<float>(overlap.buffer.size(), 0.5f));
}

// Both failures come from the constructors, so a caller learns of a context that is too small
// before it has a runtime to feed.
TEST_F(MimiLayerRuntimesTest, a_context_too_small_for_the_graph_fails_with_the_runtime_message) {
    const MimiDecoderWeights& w = weights().decoder;
    EXPECT_EQ(thrown_message([&] {
                  return Conv1dRuntime(backend(), runtime::BackendKind::cpu, 4096, w.conv11.weight, w.conv11.bias, 64,
                                       5, 1, 3, 1, 1);
              }),
              "Mimi conv1d graph allocation failed");
    EXPECT_EQ(thrown_message([&] {
                  return MimiTransformerRuntime(backend(), 64 * 1024, runtime::BackendKind::cpu, w.transformer,
                                                size().decoder, 16, kMimiAttentionWindow);
              }),
              "Mimi transformer graph allocation failed");
}

// The arguments are the new steps, the past slots, the window and the valid past. Rows are
// queries, columns are the past slots followed by the new steps, and an entry is 0 where the key
// is visible and -inf where it is blocked.
TEST(MimiWindowMask, rows_see_the_valid_past_and_the_window_up_to_themselves) {
    const float inf = std::numeric_limits<float>::infinity();
    // Without a past the mask is plainly causal: row 0 sees only itself, row 1 sees both keys.
    EXPECT_EQ(build_window_attention_mask(2, 0, 250, 0), (std::vector<float>{0, -inf, 0, 0}));
    // Two past slots, one valid (slot 1), window 3: row 0 (key 2) sees keys 1..2; row 1 (key 3) sees 1..3.
    EXPECT_EQ(build_window_attention_mask(2, 2, 3, 1), (std::vector<float>{-inf, 0, 0, -inf, -inf, 0, 0, 0}));
    // Window 2: row 1 no longer reaches the past slot.
    EXPECT_EQ(build_window_attention_mask(2, 2, 2, 1), (std::vector<float>{-inf, 0, 0, -inf, -inf, -inf, 0, 0}));
    // With W - 1 past slots full, every query sees exactly W keys, the oldest W - 1 frames back.
    const std::vector<float> full = build_window_attention_mask(16, 249, 250, 249);
    for (int64_t r = 0; r < 16; ++r) {
        int64_t first = -1;
        int64_t visible = 0;
        for (int64_t k = 0; k < 265; ++k) {
            if (full[static_cast<size_t>(r * 265 + k)] == 0.0f) {
                // Keeps the first visible key only. Together with the count this pins both the
                // start and the length of the window.
                first = first < 0 ? k : first;
                ++visible;
            }
        }
        EXPECT_EQ(visible, 250) << "row " << r;
        EXPECT_EQ(first, r) << "row " << r;  // key r is frame r - 249 of the chunk
    }
    // In order: no steps, more valid past than slots (4 of 3), a negative slot count and a
    // negative valid past.
    for (const auto& bad :
         std::vector<std::array<int64_t, 4>>{{0, 4, 250, 0}, {2, 3, 250, 4}, {2, -1, 250, 0}, {2, 3, 250, -1}}) {
        EXPECT_EQ(thrown_message([&] { return build_window_attention_mask(bad[0], bad[1], bad[2], bad[3]); }),
                  "Mimi transformer attention mask received invalid dimensions");
    }
}

// In the single pass the mask alone limits the window, while short chunks also depend on the cache
// dropping its oldest frames at the right moment. Agreement shows that both follow the same rule.
TEST_F(MimiLayerRuntimesTest, transformer_chunks_past_the_window_equal_one_pass_over_the_stream) {
    const int64_t d = size().decoder.d_model;
    const int64_t total = 320;  // more than the 250-frame window
    const std::vector<float> x = seeded_values(static_cast<size_t>(d * total), 3);
    const auto run_chunks = [&](int64_t chunk) {
        // One runtime, built for a fixed chunk length, serves the whole stream, because its cache
        // is what carries the past from run to run.
        MimiTransformerRuntime runtime(backend(), 96ull << 20, runtime::BackendKind::cpu, weights().decoder.transformer,
                                       size().decoder, chunk, kMimiAttentionWindow);
        runtime.reset(0);
        std::vector<std::vector<float>> rows(static_cast<size_t>(d));
        std::vector<float> y;
        for (int64_t start = 0; start < total; start += chunk) {
            runtime.run(frames_of(x, d, total, start, chunk), y);
            append_frames(rows, y, chunk);
        }
        EXPECT_EQ(runtime.position(), total);
        // The position keeps counting to 320, but the valid past stops at 249: the query itself
        // takes the last place in the window.
        EXPECT_EQ(runtime.valid_past(), std::min<int64_t>(total, kMimiAttentionWindow - 1));
        return flatten(rows);
    };
    const std::vector<float> whole = run_chunks(total);
    // Each length divides 320, as the runtime accepts only full chunks. With 1, 4 and 16 the past
    // fills over many runs; with 64 it passes 249 in the fourth.
    for (const int64_t chunk : {1, 4, 16, 64}) {
        EXPECT_LT(max_abs_difference(run_chunks(chunk), whole), 1e-4f) << "chunks of " << chunk;
    }
}

// Follows the call order of the runtime: reset sets the position and empties the past, and only a
// successful run advances them.
TEST_F(MimiLayerRuntimesTest, transformer_runs_only_after_reset_and_checks_its_input_first) {
    const int64_t d = size().decoder.d_model;
    MimiTransformerRuntime runtime(backend(), 96ull << 20, runtime::BackendKind::cpu, weights().decoder.transformer,
                                   size().decoder, 4, kMimiAttentionWindow);
    std::vector<float> y;
    // The input has the right size, so the missing reset is the only reason to refuse it.
    EXPECT_EQ(thrown_message([&] { runtime.run(std::vector<float>(static_cast<size_t>(d * 4)), y); }),
              "MimiTransformerRuntime must be reset before run");
    // A stream may start at a position other than 0, and that start does not count as past frames.
    runtime.reset(7);
    EXPECT_EQ(thrown_message([&] { runtime.run(std::vector<float>(static_cast<size_t>(d * 4 - 1)), y); }),
              "MimiTransformerRuntime input size mismatch");
    // The refused input was one value short, and neither counter has moved.
    EXPECT_EQ(runtime.position(), 7);
    EXPECT_EQ(runtime.valid_past(), 0);
    runtime.run(seeded_values(static_cast<size_t>(d * 4), 4), y);
    // The four frames take the position from 7 to 11, while the past holds just those four.
    EXPECT_EQ(runtime.position(), 11);
    EXPECT_EQ(runtime.valid_past(), 4);
}

}  // namespace
}  // namespace engine::models::mimi::testing
