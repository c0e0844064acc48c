// Times the recogniser's Kaldi filterbank (80 mels, 25/10 ms frames, Hamming window) over 60 s of
// 16 kHz audio on one CPU, then starts the peer, torchaudio.compliance.kaldi.fbank
// (kaldi_fbank_torchaudio.py), on the same samples in the same run and prints both figures with
// their ratio. The process pins itself to one CPU first, so that the FFT's automatic thread choice and
// the peer (which inherits the pinning and sets torch to one thread) both run on one thread.
//
//   kaldi_fbank_bench [--warmup N] [--runs N]
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/audio/kaldi_fbank.h"

extern char** environ;

namespace {

constexpr int32_t kSampleRateHz = 16000;
constexpr int64_t kSeconds = 60;

// A voiced, speech-like test signal: a harmonic tone whose pitch glides, with a syllable-rate
// envelope, some noise and short pauses.
std::vector<float> test_audio() {
    std::mt19937 rng(2024);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> samples(static_cast<size_t>(kSampleRateHz * kSeconds));
    double phase = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRateHz;
        const double f0 = 140.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.3 * t);
        phase += 2.0 * std::numbers::pi * f0 / kSampleRateHz;
        const double envelope = std::max(0.0, std::sin(2.0 * std::numbers::pi * 2.5 * t));
        double voiced = 0.0;
        for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
        samples[i] = static_cast<float>(0.2 * envelope * voiced) + noise(rng);
    }
    return samples;
}

int pin_to_one_cpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) throw std::runtime_error("sched_getaffinity failed");
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) throw std::runtime_error("sched_setaffinity failed");
    return cpu;
}

// A private folder for the samples handed to the peer, removed again when the run ends.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mellorin-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs the peer with its arguments (no shell), echoes its output and returns its median in ms.
double run_peer(const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t marker = output.rfind("median_ms=");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || marker == std::string::npos) {
        throw std::runtime_error("the torchaudio peer failed:\n" + output);
    }
    std::cout << output.substr(0, marker);
    return std::stod(output.substr(marker + 10));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int warmup = 3;
        int runs = 21;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            if (flag == "--warmup")
                warmup = std::stoi(argv[i + 1]);
            else if (flag == "--runs")
                runs = std::stoi(argv[i + 1]);
            else
                throw std::runtime_error("unknown argument " + flag);
        }
        const int cpu = pin_to_one_cpu();
        const std::vector<float> samples = test_audio();

        engine::audio::KaldiFbankConfig config;
        config.sample_rate = kSampleRateHz;
        config.num_mels = 80;
        config.frame_length_ms = 25.0f;
        config.frame_shift_ms = 10.0f;
        config.window = engine::audio::KaldiWindowKind::Hamming;
        config.lfr_m = 1;  // plain filterbank rows, the same work as the peer
        config.lfr_n = 1;
        config.preemphasis = 0.97f;
        config.low_freq = 20.0f;
        config.high_freq = 8000.0f;
        config.remove_dc_offset = true;
        config.scale_to_int16 = true;

        engine::audio::KaldiFbankFeatures features;
        for (int i = 0; i < warmup; ++i) features = engine::audio::compute_kaldi_fbank_lfr(samples, config);
        std::vector<double> times_ms;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            features = engine::audio::compute_kaldi_fbank_lfr(samples, config);
            times_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times_ms.begin(), times_ms.end());
        const double median_ms = times_ms[times_ms.size() / 2];

        std::printf("ours: compute_kaldi_fbank_lfr (KissFFT)\n");
        std::printf("  input: %lld s of 16 kHz audio -> %d x %d\n", static_cast<long long>(kSeconds), features.frames,
                    features.dim);
        std::printf("  machine: %s\n", mellorin::bench::machine_description().c_str());
        std::printf("  threads: 1 (process pinned to CPU %d)\n", cpu);
        std::printf("  warm-up: %d runs, measured: %d runs\n", warmup, runs);
        std::printf("  median: %.2f ms (min %.2f, max %.2f)\n", median_ms, times_ms.front(), times_ms.back());
        std::fflush(stdout);

        const TemporaryFolder folder;
        const std::filesystem::path input = folder.path() / "samples.f32";
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
        const double peer_ms = run_peer({MELLORIN_PYTHON, MELLORIN_FBANK_PEER, "--input", input.string(), "--warmup",
                                         std::to_string(warmup), "--runs", std::to_string(runs), "--peer-median-ms",
                                         std::to_string(median_ms)});
        std::printf("ratio: ours is %.1fx faster than torchaudio (%.2f ms / %.2f ms)\n", peer_ms / median_ms, peer_ms,
                    median_ms);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "kaldi_fbank_bench: " << error.what() << '\n';
        return 1;
    }
}
