// Times one SenseVoice transcription of a WAV file through the engine (loader, offline session,
// fixed 30 s chunks as a long recording is cut without a voice-activity model) at a given thread count,
// then starts the peer, the plain-torch reference (sense_asr_torch.py, eager, same thread count), on
// the same file and weights in the same run, and prints both medians, the real-time factors, the
// peak resident memory of each process and the ratio.
//
//   sense_asr_bench --model DIR --wav FILE [--threads N] [--warmup N] [--runs N] [--no-peer]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/audio/wav_reader.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/sense_asr/sense_asr_loader.h"

namespace rt = engine::runtime;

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

// Runs the peer and returns its last "median_ms=" value, or -1.
double run_peer(const std::string& model, const std::string& wav, int threads, int warmup, int runs) {
    const std::string command = std::string(MELLORIN_PYTHON) + " " + quoted(MELLORIN_SENSE_ASR_PEER) + " --model " +
                                quoted(model + "/model.gguf") + " --wav " + quoted(wav) + " --threads " +
                                std::to_string(threads) + " --warmup " + std::to_string(warmup) + " --runs " +
                                std::to_string(runs);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return -1.0;
    }
    double median = -1.0;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::string text(line);
        if (text.rfind("median_ms=", 0) == 0) {
            median = std::stod(text.substr(10));
        } else {
            std::cout << "  peer: " << text;
        }
    }
    return median;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::string wav;
    int threads = 1;
    int warmup = 1;
    int runs = 3;
    bool peer = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-peer") {
            peer = false;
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
        auto session = loaded->create_session({rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, options);
        session->prepare(rt::make_prepare_request(request));
        auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session);

        for (int i = 0; i < warmup; ++i) {
            offline.run(request);
        }
        std::vector<double> times_ms;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            offline.run(request);
            times_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times_ms.begin(), times_ms.end());
        const double median = times_ms[times_ms.size() / 2];
        std::printf("machine: %s\n", mellorin::bench::machine_description().c_str());
        std::printf("sense_asr engine: %s, %.1f s audio, %d threads, warm-up %d, runs %d\n", model.c_str(),
                    audio_seconds, threads, warmup, runs);
        std::printf("  engine median %.1f ms, RTF %.4f, peak RSS %.0f MiB\n", median, median / 1000.0 / audio_seconds,
                    peak_rss_mib());
        if (peer) {
            const double peer_median = run_peer(model, wav, threads, warmup, runs);
            if (peer_median > 0) {
                std::printf("  torch eager median %.1f ms, RTF %.4f; engine is %.2fx the peer's speed\n", peer_median,
                            peer_median / 1000.0 / audio_seconds, peer_median / median);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "sense_asr_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
