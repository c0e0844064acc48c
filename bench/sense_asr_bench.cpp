// Times one SenseVoice transcription of a WAV file through the engine (loader, offline session,
// fixed 30 s chunks as a long recording is cut without a voice-activity model) at a given thread count,
// then starts the peers on the same file and weights in the same run, at the same thread count: the
// plain-torch reference (sense_asr_torch.py, eager) and the same model exported with torch.onnx and run
// by onnxruntime-node (sense_asr_onnx.mjs, which installs its package and exports the graph on first
// use). It prints every median, the real-time factors, the peak resident memory of each process and the
// ratios. Both peers expand the package's weights to float32 whatever their stored type; the onnx peer
// runs twice, on that float32 graph and on its int8 variant (linear layers dynamically quantised, as
// onnxruntime's quantize_dynamic leaves them: the fastest published CPU configuration of this model).
// With --profile it then runs one more transcription node by node and prints where the graph time goes
// by operation, and the matrix products' arithmetic rate per thread.
//
// With --levels the engine runs once per listed level of the fused kernels (cpu_kernels.h: a session
// each, built under that level cap), the levels taking turns run by run so that a busy machine slows
// them alike; each prints its median and its time relative to the first level. The first level is the
// engine the peers are compared with and the profile shows. Levels the CPU lacks are skipped with a
// message.
//
//   sense_asr_bench --model DIR --wav FILE [--threads N] [--warmup N] [--runs N]
//                   [--peer torch|onnx|all|none] [--no-peer] [--profile] [--levels avx512,avx2,...]
//                   (default torch; --no-peer is --peer none; default levels: as MELLORIN_CPU_LEVEL caps)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_levels.h"
#include "bench_support.h"
#include "engine/audio/wav_reader.h"
#include "engine/runtime/graph_profile.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "ggml-ext/cpu_kernels.h"
#include "models/sense_asr/sense_asr_loader.h"

namespace rt = engine::runtime;
namespace ext = engine::ggml_ext;

namespace {

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct Peer {
    const char* label;
    std::string program;  // the command up to its arguments, quoted for the shell
};

const Peer torch_peer{"torch eager", std::string(MELLORIN_PYTHON) + " " + quoted(MELLORIN_SENSE_ASR_PEER)};
const Peer onnx_peer{"onnxruntime-node",
                     "MELLORIN_PYTHON=" + quoted(MELLORIN_PYTHON) + " node " + quoted(MELLORIN_SENSE_ASR_ONNX_PEER)};
const Peer onnx_int8_peer{"onnxruntime-node int8", onnx_peer.program + " --int8"};

struct PeerTiming {
    double median_ms = -1.0;
    double peak_rss_mib = -1.0;
};

// Runs a peer; its last "median_ms=" line gives the median, its "peak RSS <n> MiB" line the memory.
PeerTiming run_peer(const Peer& peer, const std::string& model, const std::string& wav, int threads, int warmup,
                    int runs) {
    const std::string command = peer.program + " --model " + quoted(model + "/model.gguf") + " --wav " + quoted(wav) +
                                " --threads " + std::to_string(threads) + " --warmup " + std::to_string(warmup) +
                                " --runs " + std::to_string(runs);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    PeerTiming timing;
    if (!pipe) {
        return timing;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::string text(line);
        if (text.rfind("median_ms=", 0) == 0) {
            timing.median_ms = std::stod(text.substr(10));
            continue;
        }
        if (const auto rss = text.find("peak RSS "); rss != std::string::npos) {
            timing.peak_rss_mib = std::stod(text.substr(rss + 9));
        }
        std::cout << "  peer: " << text;
    }
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::string wav;
    int threads = 1;
    int warmup = 1;
    int runs = 3;
    bool profile = false;
    // Without --levels: one session under the cap MELLORIN_CPU_LEVEL sets, whatever this CPU has.
    std::vector<ext::CpuLevel> levels{ext::cpu_level_cap()};
    bool levels_listed = false;
    std::vector<const Peer*> peers{&torch_peer};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-peer") {
            peers.clear();
            continue;
        }
        if (arg == "--profile") {
            profile = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value after " << arg << "\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--model") {
            model = value;
        } else if (arg == "--wav") {
            wav = value;
        } else if (arg == "--threads") {
            threads = std::stoi(value);
        } else if (arg == "--warmup") {
            warmup = std::stoi(value);
        } else if (arg == "--runs") {
            runs = std::stoi(value);
        } else if (arg == "--levels") {
            try {
                levels = mellorin::bench::parse_levels(value);
                levels_listed = true;
            } catch (const std::invalid_argument& error) {
                std::cerr << error.what() << "\n";
                return 2;
            }
        } else if (arg == "--peer") {
            if (value == "torch") {
                peers = {&torch_peer};
            } else if (value == "onnx") {
                peers = {&onnx_peer, &onnx_int8_peer};
            } else if (value == "all") {
                peers = {&torch_peer, &onnx_peer, &onnx_int8_peer};
            } else if (value == "none") {
                peers.clear();
            } else {
                std::cerr << "--peer must be torch, onnx, all or none\n";
                return 2;
            }
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        const auto wav_audio = engine::audio::read_wav_file(wav);
        rt::TaskRequest request;
        request.audio_input = rt::AudioBuffer{wav_audio.sample_rate, wav_audio.channels, wav_audio.samples};
        request.options = {{"audio_chunk_mode", "fixed"}, {"audio_chunk_duration_sec", "30"}};
        const double audio_seconds =
            static_cast<double>(request.audio_input->frame_count()) / request.audio_input->sample_rate;

        rt::ModelLoadRequest load;
        load.model_path = model;
        const auto loaded = engine::community_models::sense_asr::make_sense_asr_loader()->load(load);
        rt::SessionOptions options;
        options.threads = threads;
        // One session per level, each built (weights packed, graph made) under its own cap.
        struct LevelRun {
            ext::CpuLevel level;
            std::unique_ptr<rt::IVoiceTaskSession> session;
            std::vector<double> times_ms;
        };
        std::vector<LevelRun> level_runs;
        for (const ext::CpuLevel level : levels) {
            // A listed level above what the CPU has would only repeat a lower one.
            if (levels_listed && !ext::cpu_runs_level(level)) {
                std::printf("  level %s: skipped, this CPU lacks it\n", ext::cpu_level_name(level));
                continue;
            }
            ext::set_cpu_level_cap(level);
            LevelRun run{level, loaded->create_session({rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, options), {}};
            run.session->prepare(rt::make_prepare_request(request));
            auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*run.session);
            for (int i = 0; i < warmup; ++i) {
                offline.run(request);
            }
            level_runs.push_back(std::move(run));
        }
        if (level_runs.empty()) {
            throw std::runtime_error("no listed level runs on this CPU");
        }
        for (int i = 0; i < runs; ++i) {
            for (LevelRun& run : level_runs) {
                auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*run.session);
                const auto start = std::chrono::steady_clock::now();
                offline.run(request);
                run.times_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
        ext::set_cpu_level_cap(level_runs.front().level);
        const double median = mellorin::bench::median_of(level_runs.front().times_ms);
        auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*level_runs.front().session);
        std::printf("machine: %s\n", mellorin::bench::machine_description().c_str());
        std::printf("sense_asr engine: %s, %.1f s audio, %d threads, warm-up %d, runs %d\n", model.c_str(),
                    audio_seconds, threads, warmup, runs);
        std::printf("  engine median %.1f ms, RTF %.4f, peak RSS %.0f MiB\n", median, median / 1000.0 / audio_seconds,
                    peak_rss_mib());
        if (level_runs.size() > 1) {
            for (const LevelRun& run : level_runs) {
                const double level_median = mellorin::bench::median_of(run.times_ms);
                std::printf("  level %s median %.1f ms, RTF %.4f, %.2fx the time of level %s\n",
                            ext::cpu_level_name(run.level), level_median, level_median / 1000.0 / audio_seconds,
                            level_median / median, ext::cpu_level_name(level_runs.front().level));
            }
        }
        if (profile) {
            rt::GraphProfile graph_profile;
            const rt::ScopedGraphProfile installed(graph_profile);
            const auto start = std::chrono::steady_clock::now();
            offline.run(request);
            mellorin::bench::print_profile(
                graph_profile,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), threads,
                "transcription");
        }
        for (const Peer* peer : peers) {
            const PeerTiming timing = run_peer(*peer, model, wav, threads, warmup, runs);
            if (timing.median_ms > 0) {
                std::printf("  %s median %.1f ms, RTF %.4f, peak RSS %.0f MiB; engine is %.2fx the peer's speed\n",
                            peer->label, timing.median_ms, timing.median_ms / 1000.0 / audio_seconds,
                            timing.peak_rss_mib, timing.median_ms / median);
            } else {
                std::printf("  %s failed\n", peer->label);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "sense_asr_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
