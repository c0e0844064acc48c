// The Silero VAD runtime on full-size seeded weights: weight upload and storage types, the cached
// graph per batch size, the carried state and context, waveform windows, and its failures.
#include <ggml-cpu.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/runtime/buffered_audio_source.h"
#include "engine/runtime/request_refusal.h"
#include "models/silero_vad/silero_vad_architecture.h"
#include "models/silero_vad/silero_vad_runtime.h"
#include "silero_test_weights.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::silero_vad {
namespace {

using engine::testing::thrown_message;
using ::testing::HasSubstr;

// Checks a Silero VAD runtime mostly by comparing one route through it with another, since seeded
// weights give probabilities with no meaning of their own. Test signals go in window by window
// through run_chunk_batch, which carries state from call to call, or as a whole waveform or audio
// source that is split into windows. One runtime keeps its graph and its recurrent state between
// calls, so the order of calls and resets decides what a test sees. Log files in a temporary
// folder show when the graph was rebuilt and which windows were computed.
std::vector<float> test_signal(size_t count, uint32_t seed) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] =
            0.3f * std::sin(0.01f * static_cast<float>(i * seed)) + 0.05f * std::cos(0.37f * static_cast<float>(i));
    }
    return samples;
}

runtime::SessionOptions one_thread() {
    runtime::SessionOptions options;
    options.threads = 1;
    return options;
}

// Members are built in the order written, so folder must stand before weights, whose initialiser
// writes the weight file into it. Destruction runs the other way and removes the folder object
// last. GoogleTest makes a new fixture for each test, so a backend changed by one test does not
// reach the next.
class SileroRuntimeTest : public ::testing::Test {
protected:
    engine::testing::TempFolder folder;
    std::shared_ptr<const SileroWeights> weights =
        load_shared_silero_weights(testing::write_silero_safetensors(folder / "silero_vad_16k.safetensors"));
    runtime::SessionBackend backend{one_thread()};
};

TEST_F(SileroRuntimeTest, prepare_accepts_only_16k_and_builds_the_single_row_graph) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    // Construction uploads weights but builds no graph; the graph appears with prepare() or with
    // the first evaluation.
    EXPECT_EQ(vad.chunk_graph(), nullptr);
    // A refused rate leaves the runtime usable: the same object is prepared at 16000 right after
    // four failures. Zero is refused here like the other rates, although a session accepts a
    // contract that leaves the rate at zero.
    for (int32_t rate : {8000, 24000, 44100, 0}) {
        EXPECT_EQ(thrown_message([&] { vad.prepare(rate); }), "Silero VAD 16k model only supports sample_rate=16000");
    }
    vad.prepare(16000);
    ASSERT_NE(vad.chunk_graph(), nullptr);
    EXPECT_EQ(vad.chunk_graph()->batch, 1);
    // The input is 576 samples wide although a chunk is 512: the other 64 are the context carried
    // over from the preceding chunk.
    EXPECT_EQ(vad.chunk_graph()->tensors.input.shape, (modules::TensorShape{1, 1, 576}));
    EXPECT_EQ(vad.chunk_graph()->tensors.magnitude.shape, (modules::TensorShape{1, 129, 4}));
    // The convolutions reduce the four time steps of the magnitude to one, so a chunk ends in a
    // single probability per row.
    EXPECT_EQ(vad.chunk_graph()->tensors.conv3_out.shape, (modules::TensorShape{1, 64, 1}));
    EXPECT_EQ(vad.chunk_graph()->tensors.probability.shape, (modules::TensorShape{1, 1}));
}

TEST_F(SileroRuntimeTest, graph_is_reused_for_its_batch_and_rebuilt_for_another) {
    const std::filesystem::path log_path = folder / "timing.log";
    // A reuse is reported per evaluated window, a line written only when such lines are asked for.
    setenv("MELLORIN_LOG_CHUNKS", "1", 1);
    // Logging is set up before the runtime exists, because the graph built by prepare() has to
    // appear in the file as its first entry.
    core::configure_logging({true, log_path.string()});
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    vad.prepare(16000);
    vad.run_chunk_batch(test_signal(512, 3), 1, 16000);
    // The sample count must be batch times 512, so 1024 samples make two rows. The change of batch
    // size replaces both the graph and the recurrent state.
    vad.run_chunk_batch(test_signal(1024, 3), 2, 16000);
    EXPECT_EQ(vad.state_batch(), 2);
    EXPECT_EQ(vad.chunk_graph()->batch, 2);
    vad.run_chunk_batch(test_signal(512, 3), 1, 16000);
    EXPECT_EQ(vad.chunk_graph()->batch, 1);
    EXPECT_EQ(vad.state_batch(), 1);
    // Settings go back to their defaults before the file is read, and the variable is removed so
    // that later tests in this process do not inherit it.
    core::configure_logging({});
    unsetenv("MELLORIN_LOG_CHUNKS");

    std::ifstream in(log_path);
    std::vector<std::string> flags;
    for (std::string line; std::getline(in, line);) {
        // What precedes "] " on a log line varies between runs, so the text after it is kept: the
        // key and its value.
        if (line.find("graph.reused") != std::string::npos || line.find("graph.rebuilt") != std::string::npos) {
            flags.push_back(line.substr(line.find("] ") + 2));
        }
    }
    // The four entries match the four calls: prepare() builds for one row, the first run reuses
    // that graph, two rows force a rebuild, and going back to one row forces another because the
    // earlier graph was not kept. The trailing 1 is a flag and not the batch size, as the entry of
    // the two-row run shows.
    EXPECT_EQ(flags,
              (std::vector<std::string>{"silero_vad.chunk.graph.rebuilt 1", "silero_vad.chunk.graph.reused 1",
                                        "silero_vad.chunk.graph.rebuilt 1", "silero_vad.chunk.graph.rebuilt 1"}));
}

TEST_F(SileroRuntimeTest, state_and_context_carry_from_chunk_to_chunk_until_reset) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    vad.prepare(16000);
    const std::vector<float> chunk = test_signal(512, 5);
    const float first = vad.run_chunk_batch(chunk, 1, 16000)[0];
    const float second = vad.run_chunk_batch(chunk, 1, 16000)[0];
    // Identical samples must give a different result the second time. Equal values would mean that
    // nothing was carried from the first call into the second.
    EXPECT_GT(std::fabs(first - second), 1e-6f);
    // The reset has to clear the recurrent state and the 64 context samples alike; with either
    // left over, the third call would not repeat the first result.
    vad.reset_recurrent_state(1);
    EXPECT_FLOAT_EQ(vad.run_chunk_batch(chunk, 1, 16000)[0], first);
}

TEST_F(SileroRuntimeTest, waveform_windows_are_chunks_with_a_zero_padded_tail) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    const std::vector<float> wave = test_signal(1000, 9);
    // No prepare() comes first: the waveform call obtains its graph by itself. The 1000 samples
    // make one full window and a rest of 488, hence two probabilities.
    const std::vector<float> windows = vad.infer_window_probabilities(wave, 1, 1000, 16000);
    ASSERT_EQ(windows.size(), 2u);

    // run_chunk_batch continues from the state it finds, so the chunk route needs a fresh start
    // before it can be compared with the waveform route.
    vad.reset_recurrent_state(1);
    std::vector<float> tail(wave.begin() + 512, wave.end());
    // The remaining 488 samples are filled up with 24 zeros by hand, which is the padding the
    // waveform call is expected to apply itself.
    tail.resize(512, 0.0f);
    EXPECT_FLOAT_EQ(vad.run_chunk_batch({wave.begin(), wave.begin() + 512}, 1, 16000)[0], windows[0]);
    EXPECT_FLOAT_EQ(vad.run_chunk_batch(tail, 1, 16000)[0], windows[1]);
    // Zero frames give an empty result, not an error.
    EXPECT_TRUE(vad.infer_window_probabilities({}, 1, 0, 16000).empty());
}

TEST_F(SileroRuntimeTest, a_source_read_in_blocks_finds_the_segments_of_the_whole_buffer) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    // Stereo over more than one block of windows, ending in a part window.
    const int64_t frames = 1100 * window_samples + 300;
    const std::vector<float> left = test_signal(static_cast<size_t>(frames), 3);
    const std::vector<float> right = test_signal(static_cast<size_t>(frames), 7);
    runtime::AudioBuffer stereo{16000, 2, {}};
    std::vector<float> mono;
    for (int64_t i = 0; i < frames; ++i) {
        // Bursts and pauses, so that the probabilities rise and fall.
        const float envelope = (i / 6000) % 3 == 0 ? 0.0f : 1.0f;
        stereo.samples.push_back(envelope * left[static_cast<size_t>(i)]);
        stereo.samples.push_back(envelope * right[static_cast<size_t>(i)]);
        // The mono reference is the mean of the two samples just pushed, so it must be computed
        // after both. The threshold taken from it then suits the stereo runs below.
        mono.push_back((stereo.samples[stereo.samples.size() - 2] + stereo.samples.back()) / 2.0f);
    }
    // The seeded weights' probabilities are arbitrary: a threshold at their median makes segments.
    std::vector<float> probabilities = vad.infer_window_probabilities(mono, 1, frames, 16000);
    // nth_element puts the median at the middle index and leaves the rest partly ordered. That
    // destroys the time order, which is no loss because just the median is read afterwards.
    std::nth_element(probabilities.begin(), probabilities.begin() + probabilities.size() / 2, probabilities.end());
    SileroVADOptions options;
    options.threshold = probabilities[probabilities.size() / 2];
    // With both thresholds equal there is no band in between: a window counts as speech or as
    // silence. The zero minimum durations below keep short segments and short pauses, so more
    // boundaries are compared.
    options.neg_threshold = options.threshold;
    options.min_speech_duration_ms = 0;
    options.min_silence_duration_ms = 0;

    const runtime::TaskResult whole = vad.run_offline(stereo, options);
    const runtime::TaskResult read = vad.run_offline(runtime::BufferedAudioSource(stereo), options);
    // At least two segments are demanded, because a comparison of empty or single results would
    // say little about boundaries between blocks.
    ASSERT_GT(whole.segments.size(), 1u);
    ASSERT_EQ(read.segments.size(), whole.segments.size());
    for (size_t i = 0; i < whole.segments.size(); ++i) {
        EXPECT_EQ(read.segments[i].start_sample, whole.segments[i].start_sample) << i;
        EXPECT_EQ(read.segments[i].end_sample, whole.segments[i].end_sample) << i;
    }
    runtime::AudioBuffer at_8k{8000, 1, {0.0f}};
    // The expected exception type is named as well as the text: a wrong rate in a source is a
    // refusal of the request.
    EXPECT_EQ(
        thrown_message<runtime::RequestRefusal>([&] { vad.run_offline(runtime::BufferedAudioSource(at_8k), options); }),
        "Silero VAD 16k model only supports sample_rate=16000");
}

TEST_F(SileroRuntimeTest, a_recording_logs_one_summary_and_its_window_lines_only_when_asked_for) {
    const std::filesystem::path log_path = folder / "timing.log";
    const runtime::AudioBuffer audio{16000, 1, test_signal(10 * window_samples, 3)};
    const auto window_lines = [&](bool asked) {
        // The log of the preceding call is deleted, otherwise its lines would be counted again.
        // Removing a file that does not exist yet is no error.
        std::filesystem::remove(log_path);
        if (asked) {
            setenv("MELLORIN_LOG_CHUNKS", "1", 1);
        }
        core::configure_logging({true, log_path.string()});
        SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
        vad.run_offline(runtime::BufferedAudioSource(audio), {});
        core::configure_logging({});
        unsetenv("MELLORIN_LOG_CHUNKS");
        std::ifstream in(log_path);
        std::vector<std::string> keys;
        for (std::string line; std::getline(in, line);) {
            const std::string key = line.substr(line.find("] ") + 2);
            // rfind with position 0 can match at the start alone, which makes it a prefix test.
            if (key.rfind("silero_vad.chunk.graph.compute_ms", 0) == 0 ||
                key.rfind("silero_vad.offline.windows", 0) == 0) {
                // The value after the first space is cut off because measured times differ from
                // run to run.
                keys.push_back(key.substr(0, key.find(' ')));
            }
        }
        return keys;
    };
    EXPECT_EQ(window_lines(false), (std::vector<std::string>{"silero_vad.offline.windows"}));
    const std::vector<std::string> asked = window_lines(true);
    // Ten windows of audio give ten compute lines when asked for, followed by the summary as the
    // last entry.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "silero_vad.chunk.graph.compute_ms"), 10);
    EXPECT_EQ(asked.back(), "silero_vad.offline.windows");
}

TEST_F(SileroRuntimeTest, rows_of_a_batch_do_not_influence_each_other) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    const std::vector<float> a = test_signal(2000, 2);
    const std::vector<float> b = test_signal(2000, 11);
    std::vector<float> both(a);
    both.insert(both.end(), b.begin(), b.end());
    // Rows lie one after the other in input and output. Each has 2000 samples, three full windows
    // and one of 464, so results 0 to 3 belong to a and 4 to 7 to b.
    const std::vector<float> batched = vad.infer_window_probabilities(both, 2, 2000, 16000);
    const std::vector<float> alone_a = vad.infer_window_probabilities(a, 1, 2000, 16000);
    // The one-row state was just used for a, yet b must match its batched row: the waveform call
    // starts from a clean state.
    const std::vector<float> alone_b = vad.infer_window_probabilities(b, 1, 2000, 16000);
    ASSERT_EQ(batched.size(), 8u);
    for (size_t w = 0; w < 4; ++w) {
        EXPECT_NEAR(batched[w], alone_a[w], 1e-6f) << w;
        EXPECT_NEAR(batched[4 + w], alone_b[w], 1e-6f) << w;
    }
}

TEST_F(SileroRuntimeTest, storage_types_follow_the_block_rule_and_stay_close_to_f32) {
    const std::vector<float> wave = test_signal(4096, 4);
    // This f32 run is the reference for the cases below, and 4096 samples give it eight windows to
    // compare.
    SileroVADRuntime full(weights, backend, assets::TensorStorageType::f32);
    const std::vector<float> reference = full.infer_window_probabilities(wave, 1, 4096, 16000);
    struct Case {
        assets::TensorStorageType type;
        ggml_type stft_and_lstm;
        float tolerance;
    };
    // Tolerances widen with the loss of precision: 0.02 for q8_0, 0.005 for f16. The native case
    // expects f32 tensors, as the test file stores them, and so has to agree within 1e-6.
    for (const Case& c : {Case{assets::TensorStorageType::q8_0, GGML_TYPE_Q8_0, 0.02f},
                          Case{assets::TensorStorageType::f16, GGML_TYPE_F16, 0.005f},
                          Case{assets::TensorStorageType::native, GGML_TYPE_F32, 1e-6f}}) {
        SileroVADRuntime vad(weights, backend, c.type);
        const SileroBackendWeights& w = vad.backend_weights();
        EXPECT_EQ(w.stft_conv_weight.tensor->type, c.stft_and_lstm);
        EXPECT_EQ(w.lstm_cell_weight_ih.tensor->type, c.stft_and_lstm);
        // Biases stay f32 whatever storage type is requested; the type applies to weights alone,
        // and there just where the rows allow it.
        EXPECT_EQ(w.lstm_cell_bias_ih.tensor->type, GGML_TYPE_F32);
        EXPECT_EQ(w.final_conv_bias.tensor->type, GGML_TYPE_F32);
        if (c.type == assets::TensorStorageType::q8_0) {
            // Rows of 3 and 1 values are no whole q8_0 block.
            EXPECT_EQ(w.conv1_weight.tensor->type, GGML_TYPE_F32);
            EXPECT_EQ(w.final_conv_weight.tensor->type, GGML_TYPE_F32);
        }
        const std::vector<float> got = vad.infer_window_probabilities(wave, 1, 4096, 16000);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], reference[i], c.tolerance) << i;
        }
    }
}

TEST_F(SileroRuntimeTest, wrong_sizes_rates_and_batches_are_refused) {
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    const std::string rate = "Silero VAD 16k model only supports sample_rate=16000";
    EXPECT_EQ(thrown_message([&] { vad.run_chunk_batch(std::vector<float>(511), 1, 16000); }),
              "Silero VAD chunk input size mismatch");
    // 512 samples would do for one row, but two rows need 1024. The size is judged against the
    // batch, not by itself.
    EXPECT_EQ(thrown_message([&] { vad.run_chunk_batch(std::vector<float>(512), 2, 16000); }),
              "Silero VAD chunk input size mismatch");
    // The sample count is right here, so the rate is the single cause of the failure.
    EXPECT_EQ(thrown_message([&] { vad.run_chunk_batch(std::vector<float>(512), 1, 8000); }), rate);
    EXPECT_EQ(thrown_message([&] { vad.infer_window_probabilities(std::vector<float>(100), 1, 100, 44100); }), rate);
    // Two rows of 100 samples need 200 values and 100 are given. Without this check the second row
    // would lie outside the buffer.
    EXPECT_EQ(thrown_message([&] { vad.infer_window_probabilities(std::vector<float>(100), 2, 100, 16000); }),
              "Silero VAD waveform size mismatch");
    EXPECT_EQ(thrown_message([&] { vad.ensure_chunk_graph(0); }),
              "Silero VAD chunk graph requires a positive batch size");
}

// ggml's CPU backend asks this callback during a computation, and a true answer makes it stop with
// an aborted status.
bool abort_every_computation(void*) {
    return true;
}

TEST_F(SileroRuntimeTest, a_failed_computation_is_an_error_and_yields_no_probability) {
    ggml_backend_cpu_set_abort_callback(backend.backend.get(), abort_every_computation, nullptr);
    SileroVADRuntime vad(weights, backend, assets::TensorStorageType::native);
    // prepare() still succeeds with the callback in place, which shows that uploading weights and
    // building the graph run no computation on this backend.
    vad.prepare(16000);
    EXPECT_THAT(thrown_message([&] { vad.run_chunk_batch(std::vector<float>(512), 1, 16000); }),
                HasSubstr("Silero VAD graph compute failed with status"));
    // 600 samples would make two windows. The failure in the first ends the whole call, so no
    // partial list of probabilities comes back.
    EXPECT_THAT(thrown_message([&] { vad.infer_window_probabilities(std::vector<float>(600), 1, 600, 16000); }),
                HasSubstr("Silero VAD graph compute failed with status"));
}

TEST_F(SileroRuntimeTest, missing_or_misshapen_tensors_fail_the_upload) {
    // Loading is outside the checked call on purpose of the test's claim: an absent tensor does
    // not disturb it, and the runtime's constructor is what fails, with the tensor's name in the
    // message.
    const auto missing =
        load_shared_silero_weights(testing::write_silero_safetensors(folder / "missing.safetensors", 7, "conv3.bias"));
    EXPECT_THAT(thrown_message([&] { SileroVADRuntime(missing, backend, assets::TensorStorageType::native); }),
                HasSubstr("conv3.bias"));
    EXPECT_EQ(thrown_message([&] { SileroVADRuntime(nullptr, backend, assets::TensorStorageType::native); }),
              "Silero VAD runtime requires weights");
    // Weights that exist but hold no tensor source are told apart from a null pointer by a message
    // of their own.
    EXPECT_EQ(thrown_message([&] {
                  SileroVADRuntime(std::make_shared<const SileroWeights>(), backend, assets::TensorStorageType::native);
              }),
              "Silero VAD weights require a tensor source");
}

}  // namespace
}  // namespace engine::models::silero_vad
