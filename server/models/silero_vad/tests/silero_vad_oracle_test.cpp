// The real Silero v5 weights, converted by our own tool, against onnxruntime running the original ONNX
// file on the same espeak-ng recordings (made by make_oracle_data.py): per-window probabilities must
// agree within a fixed tolerance, and the speech segments and stream events must be identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/audio/mono_audio.h"
#include "engine/io/json_value.h"
#include "models/silero_vad/silero_vad_loader.h"
#include "models/silero_vad/silero_vad_runtime.h"
#include "models/silero_vad/silero_vad_segments.h"
#include "models/silero_vad/silero_vad_session.h"

namespace engine::models::silero_vad {
namespace {

namespace fs = std::filesystem;

// onnxruntime and ggml sum in different orders; 1e-4 absolute leaves two orders of magnitude of room
// over the differences seen (about 1e-6) and is far below anything that moves a threshold decision.
constexpr float probability_tolerance = 1e-4f;

// One recording in the forms the tests need: `interleaved` goes to offline sessions, which take
// the channels as they are, while `mono` feeds the runtime directly and the streams. oracle[i]
// belongs to the window starting at mono sample i x 512.
struct Recording {
    std::string name;
    std::vector<float> interleaved;
    int32_t channels = 1;
    std::vector<float> mono;
    std::vector<float> oracle;  // onnxruntime's probability per window
};

// Reads headerless floats in the machine's byte order. Bytes that do not fill a float are dropped:
// 10 bytes give 2 values. EXPECT does not stop the test, so an unreadable file yields an empty
// vector after the failure is recorded.
std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct OracleData {
    fs::path weights;
    std::vector<Recording> recordings;
};

// The script runs once per process, for the first test that asks, and later tests share the
// result. If the initialiser throws, the static stays uninitialised and the next caller runs the
// script again.
const OracleData& oracle_data() {
    static const OracleData data = [] {
        const fs::path out = fs::path(MELLORIN_SILERO_ORACLE_DIR);
        const std::string command =
            std::string(MELLORIN_PYTHON) + " " + MELLORIN_SILERO_ORACLE_SCRIPT + " " + out.string();
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("oracle data preparation failed: " + command);
        }
        const io::json::Value manifest = io::json::parse_json_file(out / "manifest.json");
        OracleData result;
        result.weights = manifest.at("weights").as_string();
        for (const io::json::Value& entry : manifest.at("recordings").as_array()) {
            Recording recording;
            recording.name = entry.at("name").as_string();
            recording.channels = static_cast<int32_t>(entry.at("channels").as_int64());
            recording.interleaved = read_f32(entry.at("audio").as_string());
            // Mixed down once here, so the window count and total length used by the tests refer
            // to mono samples, not to interleaved ones.
            recording.mono = audio::downmix_to_mono(recording.interleaved, recording.channels);
            recording.oracle = read_f32(entry.at("probabilities").as_string());
            result.recordings.push_back(std::move(recording));
        }
        return result;
    }();
    return data;
}

// `values` become session options, the only way to configure a stream. The concrete type is
// returned because the stream test reads vad_options(). The local model is gone on return, so the
// session has to work without it.
std::unique_ptr<SileroVADSession> make_session(runtime::RunMode mode, runtime::OptionMap values = {}) {
    runtime::ModelLoadRequest request;
    request.model_path = oracle_data().weights;
    auto model = load_silero_vad_model(request);
    runtime::SessionOptions options;
    options.threads = 1;
    options.values = std::move(values);
    auto session = model->create_session({runtime::VoiceTaskKind::Vad, mode}, options);
    auto* silero = dynamic_cast<SileroVADSession*>(session.release());
    std::unique_ptr<SileroVADSession> owned(silero);
    // With no audio contract in the request, prepare() falls back to the model's own sample rate.
    owned->prepare({});
    return owned;
}

// Reduces the result to its bounds, so that whole lists compare with SampleRange's operator==.
std::vector<SampleRange> ranges_of(const runtime::TaskResult& result) {
    std::vector<SampleRange> ranges;
    for (const runtime::Segment& segment : result.segments) {
        ranges.push_back({segment.start_sample, segment.end_sample});
    }
    return ranges;
}

// A second, independent writing of the stream state machine, run on the oracle's probabilities.
struct ReferenceStream {
    SileroVADOptions options;
    bool triggered = false;
    // End of the first silent window of a pending silence; 0 means none is pending. The two cannot
    // be confused, since the earliest real value is 512.
    int64_t temp_end = 0;
    int64_t speech_start = 0;
    std::vector<SampleRange> closed;
    std::vector<runtime::VadEvent> events;

    void step(float p, int64_t offset) {
        // 16 samples per millisecond at 16 kHz: a padding of 30 ms is 480 samples.
        const int64_t pad = options.speech_pad_ms * 16;
        const float neg =
            options.neg_threshold >= 0 ? options.neg_threshold : std::max(options.threshold - 0.15f, 0.01f);
        // Speech cancels a pending silence. A probability between `neg` and the threshold does
        // neither: it leaves temp_end alone, and its window still counts towards the elapsed
        // silence when the next window below `neg` is measured.
        if (p >= options.threshold) {
            temp_end = 0;
            if (!triggered) {
                triggered = true;
                // Speech found at offset 5120 with 480 samples of padding starts at 4640; at
                // offset 0 the start is held at 0.
                speech_start = std::max<int64_t>(0, offset - pad);
                events.push_back({runtime::VadEvent::speech_started, speech_start, p, std::nullopt});
                return;
            }
        }
        if (p < neg && triggered) {
            if (temp_end == 0) {
                temp_end = offset + 512;
            }
            // Worked through for 100 ms, or 1600 samples: silence from offset 10240 sets temp_end
            // to 10752. The difference grows by 512 per window, is 1536 at offset 11776 and 2048
            // at 12288, so the fifth silent window closes the segment.
            if (offset + 512 - temp_end >= int64_t{options.min_silence_duration_ms} * 16) {
                // Taking 512 off again puts the end at the start of the first silent window plus
                // padding: 10752 + 480 - 512 = 10720.
                const int64_t end = temp_end + pad - 512;
                closed.push_back({speech_start, std::max(speech_start, end)});
                events.push_back({runtime::VadEvent::speech_ended, end, p, std::nullopt});
                triggered = false;
                temp_end = 0;
                speech_start = 0;
            }
        }
    }
};

// Defaults, then a lower threshold (silence below 0.15) with longer silence and padding, then two
// sets that force splits of long speech, at the longest silence and at the last. The maximum
// duration matters offline only; ReferenceStream does not read it.
const std::vector<runtime::OptionMap> option_sets = {
    {},
    {{"threshold", "0.3"}, {"min_silence_duration_ms", "300"}, {"speech_pad_ms", "60"}},
    {{"max_speech_duration_s", "2"}, {"min_speech_duration_ms", "100"}},
    {{"max_speech_duration_s", "2.5"}, {"use_max_poss_sil_at_max_speech", "false"}, {"threshold", "0.6"}},
};

TEST(silero_vad_oracle, window_probabilities_match_onnxruntime_on_real_speech) {
    const OracleData& data = oracle_data();
    ASSERT_FALSE(data.recordings.empty());
    runtime::SessionOptions options;
    options.threads = 1;
    runtime::SessionBackend backend(options);
    SileroVADRuntime vad(load_shared_silero_weights(data.weights), backend, assets::TensorStorageType::native);
    float worst = 0.0f;
    for (const Recording& recording : data.recordings) {
        const auto length = static_cast<int64_t>(recording.mono.size());
        const std::vector<float> ours = vad.infer_window_probabilities(recording.mono, 1, length, 16000);
        // ASSERT, because the loop below indexes the oracle by our window count.
        ASSERT_EQ(ours.size(), recording.oracle.size()) << recording.name;
        float max_diff = 0.0f;
        int speech_windows = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            max_diff = std::max(max_diff, std::fabs(ours[i] - recording.oracle[i]));
            // 0.5 is the default speech threshold.
            speech_windows += recording.oracle[i] >= 0.5f ? 1 : 0;
        }
        // Real speech: a good share of windows is speech, and not all of them.
        EXPECT_GT(speech_windows, static_cast<int>(ours.size() / 5)) << recording.name;
        EXPECT_LT(speech_windows, static_cast<int>(ours.size())) << recording.name;
        EXPECT_LE(max_diff, probability_tolerance) << recording.name;
        std::printf("%-32s windows %4zu speech %4d max |ours - onnxruntime| %.3g\n", recording.name.c_str(),
                    ours.size(), speech_windows, static_cast<double>(max_diff));
        worst = std::max(worst, max_diff);
    }
    RecordProperty("max_abs_difference", std::to_string(worst));
}

TEST(silero_vad_oracle, offline_segments_equal_those_of_onnxruntime_probabilities) {
    const OracleData& data = oracle_data();
    for (const runtime::OptionMap& values : option_sets) {
        // Created with default options; `values` travel with each request instead, so the override
        // for a single run is tested as well.
        auto session = make_session(runtime::RunMode::Offline);
        const SileroVADOptions options = parse_silero_vad_options(values);
        for (const Recording& recording : data.recordings) {
            runtime::TaskRequest request;
            request.audio_input = runtime::AudioBuffer{16000, recording.channels, recording.interleaved};
            request.options = values;
            const runtime::TaskResult ours = session->run(request);
            // Both sides use the same segmentation code, so this test shows that the
            // probabilities, the downmix and the option handling lead to the same result. An error
            // inside compute_speech_segments itself would appear on both sides and go unnoticed
            // here.
            const std::vector<SampleRange> expected =
                compute_speech_segments(recording.oracle, static_cast<int64_t>(recording.mono.size()), 16000, options);
            // Keeps two empty lists from passing as agreement.
            EXPECT_FALSE(expected.empty()) << recording.name;
            EXPECT_EQ(ranges_of(ours), expected) << recording.name << " with " << values.size() << " options";
            if (values.empty()) {
                std::printf("%-32s %zu segments, first [%lld, %lld)\n", recording.name.c_str(), expected.size(),
                            static_cast<long long>(expected.front().start),
                            static_cast<long long>(expected.front().end));
            }
        }
    }
}

TEST(silero_vad_oracle, stream_events_and_segments_equal_those_of_onnxruntime_probabilities) {
    const OracleData& data = oracle_data();
    for (const runtime::OptionMap& values : option_sets) {
        auto session = make_session(runtime::RunMode::Streaming, values);
        for (const Recording& recording : data.recordings) {
            // The session is reused for each recording, so starting a stream must clear whatever
            // the previous one left behind.
            session->start_stream({});
            ReferenceStream reference;
            reference.options = session->vad_options();
            std::vector<runtime::VadEvent> events;
            const auto total = static_cast<int64_t>(recording.mono.size());
            // Chunks as the server's feeder cuts them: 512 samples, the remainder last.
            for (int64_t offset = 0; offset < total; offset += 512) {
                // 1300 samples are cut into 512, 512 and 276. The short last chunk counts as a
                // window too, so the oracle needs a probability for it, at index 2.
                const int64_t count = std::min<int64_t>(512, total - offset);
                runtime::AudioChunk chunk{
                    16000, 1, offset, {recording.mono.begin() + offset, recording.mono.begin() + offset + count}};
                const runtime::StreamEvent event = session->process_audio_chunk(chunk);
                events.insert(events.end(), event.vad_events.begin(), event.vad_events.end());
                reference.step(recording.oracle[static_cast<size_t>(offset / 512)], offset);
            }
            const runtime::TaskResult finished = session->finish();
            std::vector<SampleRange> expected = reference.closed;
            const int64_t min_speech = int64_t{reference.options.min_speech_duration_ms} * 16;
            // Speech still open at the end runs to the last sample, without padding, and is kept
            // only if strictly longer than the minimum: 250 ms is 4000 samples, so 4000 is dropped
            // and 4001 kept. Segments already closed by step() are not measured against this
            // minimum.
            if (reference.triggered && total - reference.speech_start > min_speech) {
                expected.push_back({reference.speech_start, total});
            }
            EXPECT_EQ(ranges_of(finished), expected) << recording.name;
            // ASSERT, as the loop below indexes both lists together.
            ASSERT_EQ(events.size(), reference.events.size()) << recording.name;
            EXPECT_FALSE(events.empty()) << recording.name;
            for (size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, reference.events[i].kind) << recording.name << " event " << i;
                EXPECT_EQ(events[i].sample, reference.events[i].sample) << recording.name << " event " << i;
                // Kind and sample follow from threshold decisions and whole window offsets, so
                // they must match exactly; only the probability carries the numerical difference
                // between the two engines.
                EXPECT_NEAR(events[i].probability, reference.events[i].probability, probability_tolerance);
            }
        }
    }
}

}  // namespace
}  // namespace engine::models::silero_vad
