// Times the Silero VAD family on real speech with the real weights, one thread, against the peer
// onnxruntime-node running the original ONNX file on the same samples in the same run:
//   1. per-chunk time and real-time factor of the window-by-window evaluation (ours: the runtime's
//      batch-1 chunk graph; peer: silero_oracle.mjs, one intra-op thread), with their ratio;
//   2. whole-file segmentation of ten minutes of speech through the session, offline and streaming:
//      wall time, real-time factor and the peak resident memory of a child process doing only that.
// The speech is the oracle recordings (made by make_oracle_data.py, which also converts the weights)
// repeated to ten minutes. The process pins itself to one CPU first; the peer inherits the pinning.
//
//   silero_vad_bench [--runs N]
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/io/json_value.h"
#include "models/silero_vad/silero_vad_loader.h"
#include "models/silero_vad/silero_vad_runtime.h"
#include "models/silero_vad/silero_vad_session.h"

namespace {

namespace fs = std::filesystem;
namespace silero = engine::models::silero_vad;
using Clock = std::chrono::steady_clock;

// Builds one ten-minute sample buffer and uses it for two measurements. The first runs the runtime
// inside this process and hands the same samples to the peer as a raw float file, so both speed
// and output can be compared. The second forks a fresh child for each run; the child sees the
// buffer through its inherited memory, builds its own session and reports back through `in_child`.
// The pinning, the oracle script and the manifest must come in that order before either
// measurement, since the weights and the audio are found through the manifest.
constexpr int32_t kSampleRateHz = 16000;
constexpr int64_t kWholeFileSeconds = 600;
// Window count, streaming chunk size and the per-chunk figures all rest on this; at 16000 Hz it
// lasts 512 / 16000 = 32 ms.
constexpr int64_t kWindow = 512;

// Reads headerless floats in the machine's own byte order. Integer division drops a trailing
// partial value, so 10 bytes give 2 floats; a file that cannot be opened gives an empty vector.
std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void write_f32(const fs::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// Captures standard output only; whatever the command writes to standard error goes where this
// process's own does.
std::string run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot start: " + command);
    }
    std::string output;
    char buffer[4096];
    // A read of zero bytes ends the loop, and output is appended by length, so zero bytes within
    // it survive.
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        output.append(buffer, n);
    }
    // `pclose` waits for the command and returns its wait status, so a nonzero exit code and death
    // by a signal both land here.
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return output;
}

// Runs `work` in a child process and returns its wall milliseconds and peak resident kilobytes.
std::pair<double, long> in_child(const std::function<void()>& work) {
    // The pipe carries only the elapsed time; the peak memory comes from the kernel when the child
    // is reaped.
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The child leaves through `_exit`, which does not flush stdio buffers copied from the parent;
    // otherwise report text still waiting in the buffer could be printed again by each child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Started inside the child, so the cost of the fork itself is not counted, but everything
        // `work` does is, including loading the model.
        const auto start = Clock::now();
        work();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        (void)!::write(fds[1], &ms, sizeof(ms));
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; if it had not, a child that died early would
    // leave the read waiting forever instead of seeing end of file.
    double ms = 0.0;
    (void)!::read(fds[0], &ms, sizeof(ms));
    ::close(fds[0]);
    int status = 0;
    // `wait4` fills in the usage of this one child. `getrusage` with RUSAGE_CHILDREN would give
    // the largest peak among all children reaped so far, the peer's included.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // An exception escaping `work` aborts the child, which is not a normal exit, so it ends up
    // here too and the time read above is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("child failed");
    }
    return {ms, usage.ru_maxrss};
}

std::unique_ptr<silero::SileroVADSession> make_session(const fs::path& weights, engine::runtime::RunMode mode) {
    engine::runtime::ModelLoadRequest request;
    request.model_path = weights;
    auto model = silero::load_silero_vad_model(request);
    engine::runtime::SessionOptions options;
    options.threads = 1;
    auto session = model->create_session({engine::runtime::VoiceTaskKind::Vad, mode}, options);
    // Ownership passes from the pointer `create_session` returned to one of the concrete class,
    // which is what the callers work with.
    std::unique_ptr<silero::SileroVADSession> owned(dynamic_cast<silero::SileroVADSession*>(session.release()));
    owned->prepare({});
    return owned;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    // Arguments are read as flag and value pairs, so a final `--runs` without a value is ignored.
    // Text that is not a number becomes 0 and is raised to 1, which leaves at least one sample for
    // each median.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    // Pins to the CPU the process is on at the moment. The mask applies to the calling thread and
    // is inherited by threads and processes created later, so this has to precede all other work.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);

    const fs::path data = MELLORIN_SILERO_ORACLE_DIR;
    run_command(std::string(MELLORIN_PYTHON) + " " + MELLORIN_SILERO_ORACLE_SCRIPT + " " + data.string());
    const engine::io::json::Value manifest = engine::io::json::parse_json_file(data / "manifest.json");
    const fs::path weights = manifest.at("weights").as_string();
    std::vector<float> speech;
    for (const engine::io::json::Value& entry : manifest.at("recordings").as_array()) {
        // The decoded samples lie beside each recording with the extension swapped: `a.wav` is
        // read from `a.mono.f32`.
        const std::vector<float> mono =
            read_f32(fs::path(entry.at("audio").as_string()).replace_extension(".mono.f32"));
        speech.insert(speech.end(), mono.begin(), mono.end());
    }
    std::vector<float> ten_minutes;
    // Appends whole copies until there are at least 600 x 16000 = 9,600,000 samples; the resize
    // below cuts the surplus, so the last copy may stop in mid-speech.
    while (static_cast<int64_t>(ten_minutes.size()) < kWholeFileSeconds * kSampleRateHz) {
        ten_minutes.insert(ten_minutes.end(), speech.begin(), speech.end());
    }
    ten_minutes.resize(static_cast<size_t>(kWholeFileSeconds * kSampleRateHz));
    const double audio_ms = 1000.0 * static_cast<double>(ten_minutes.size()) / kSampleRateHz;
    // Rounded up so that a partial last window would count; here 9,600,000 / 512 is exactly
    // 18,750.
    const int64_t windows = (static_cast<int64_t>(ten_minutes.size()) + kWindow - 1) / kWindow;

    std::printf("machine: %s, 1 thread (pinned), %d runs, median; audio: %.0f s of espeak-ng speech, %lld windows\n",
                mellorin::bench::machine_description().c_str(), runs, audio_ms / 1000.0,
                static_cast<long long>(windows));

    // 1. Per-chunk evaluation, ours against onnxruntime-node.
    engine::runtime::SessionOptions options;
    options.threads = 1;
    engine::runtime::SessionBackend backend(options);
    silero::SileroVADRuntime runtime(silero::load_shared_silero_weights(weights), backend,
                                     engine::assets::TensorStorageType::native);
    runtime.prepare(kSampleRateHz);
    const auto total = static_cast<int64_t>(ten_minutes.size());
    std::vector<float> ours = runtime.infer_window_probabilities(ten_minutes, 1, total, kSampleRateHz);  // warm-up
    std::vector<double> ours_ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        // Assigned rather than dropped, because the probabilities of the last run are compared
        // with the peer's below.
        ours = runtime.infer_window_probabilities(ten_minutes, 1, total, kSampleRateHz);
        ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const fs::path input = data / "bench_ten_minutes.f32";
    const fs::path output = data / "bench_ten_minutes.onnxruntime.f32";
    write_f32(input, ten_minutes);
    // The node_modules folder is taken from the directory of the ONNX file: `/x/m.onnx` gives
    // `/x/node_modules`. The peer does the same number of runs, writes its probabilities to
    // `output` and prints its timing as JSON.
    const std::string peer = run_command(
        "node " + std::string(MELLORIN_SILERO_ORACLE_MJS) + " " +
        manifest.at("onnx").as_string().substr(0, manifest.at("onnx").as_string().rfind('/')) + "/node_modules " +
        manifest.at("onnx").as_string() + " 1 " + std::to_string(runs) + " " + input.string() + " " + output.string());
    const engine::io::json::Value peer_result = engine::io::json::parse_json(peer);
    const double peer_ms = peer_result.at("total_ms").as_number();
    const std::vector<float> theirs = read_f32(output);
    float max_diff = 0.0f;
    // The speed ratio means something only if both sides compute the same thing, so the largest
    // difference is reported next to it.
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        max_diff = std::max(max_diff, std::fabs(ours[i] - theirs[i]));
    }
    const double ours_median = mellorin::bench::median_of(ours_ms);
    // A median of 600 ms, for example, is 600 / 18,750 = 0.032 ms per chunk and an RTF of 600 /
    // 600,000 = 0.001. A ratio below 1 means ours is faster.
    std::printf(
        "per chunk (512 samples = 32 ms):  ours %.4f ms (RTF %.5f)   onnxruntime-node %.4f ms (RTF %.5f)   "
        "ours/peer %.2f   max |diff| %.2g\n",
        ours_median / static_cast<double>(windows), ours_median / audio_ms, peer_ms / static_cast<double>(windows),
        peer_ms / audio_ms, ours_median / peer_ms, static_cast<double>(max_diff));

    // 2. Whole-file segmentation through the session, each in its own process for a clean peak; a child
    // that does nothing gives the baseline it inherits (this process with the audio and both results).
    const long baseline_kb = in_child([] {}).second;
    std::vector<double> offline_ms;
    long offline_kb = 0;
    for (int r = 0; r < runs; ++r) {
        // Captures by reference work across the fork because the child has its own copy of this
        // memory; nothing it changes comes back.
        const auto [ms, kb] = in_child([&] {
            auto session = make_session(weights, engine::runtime::RunMode::Offline);
            engine::runtime::TaskRequest request;
            request.audio_input = engine::runtime::AudioBuffer{kSampleRateHz, 1, ten_minutes};
            session->run(request);
        });
        offline_ms.push_back(ms);
        // Time is reported as a median but memory as the maximum, since a peak should cover the
        // worst run.
        offline_kb = std::max(offline_kb, kb);
    }
    std::vector<double> streaming_ms;
    long streaming_kb = 0;
    for (int r = 0; r < runs; ++r) {
        const auto [ms, kb] = in_child([&] {
            auto session = make_session(weights, engine::runtime::RunMode::Streaming);
            session->start_stream({});
            // Feeds the audio in order, one window per call, with each chunk carrying its start
            // offset; `min` would shorten a last chunk that is not full.
            for (int64_t offset = 0; offset < total; offset += kWindow) {
                const int64_t count = std::min(kWindow, total - offset);
                session->process_audio_chunk(
                    {kSampleRateHz, 1, offset, {ten_minutes.begin() + offset, ten_minutes.begin() + offset + count}});
            }
            session->finish();
        });
        streaming_ms.push_back(ms);
        streaming_kb = std::max(streaming_kb, kb);
    }
    // Subtracting the baseline leaves what the session and the request added. The audio copy is
    // 9,600,000 x 4 bytes, about 36.6 MiB.
    std::printf(
        "10 min segmentation, offline:    %.1f ms (RTF %.5f), peak RSS +%.1f MiB over the %.1f MiB baseline "
        "(the request holds its own %.1f MiB copy of the audio)\n",
        mellorin::bench::median_of(offline_ms), mellorin::bench::median_of(offline_ms) / audio_ms,
        static_cast<double>(offline_kb - baseline_kb) / 1024.0, static_cast<double>(baseline_kb) / 1024.0,
        static_cast<double>(ten_minutes.size() * sizeof(float)) / (1024.0 * 1024.0));
    std::printf("10 min segmentation, streaming:  %.1f ms (RTF %.5f), peak RSS +%.1f MiB over the baseline\n",
                mellorin::bench::median_of(streaming_ms), mellorin::bench::median_of(streaming_ms) / audio_ms,
                static_cast<double>(streaming_kb - baseline_kb) / 1024.0);
    fs::remove(input);
    fs::remove(output);
    return 0;
}
