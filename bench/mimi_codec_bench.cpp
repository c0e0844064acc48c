// The Mimi codec on full-size synthetic weights: one measured task per process, so that its peak memory
// is its own. Prints one line of key=value pairs: the task, the audio length, threads, median and best
// wall time over the runs, the real-time factor (audio seconds per second of work), peak resident memory
// and the load average when it ended.
//   mimi_codec_bench --weights w.safetensors --task decode|encode|step --seconds S --threads N
//                    [--runs 3] [--warmup 1] [--strategy chunked|single] [--log 1] [--profile 1]
//                    [--matmul-type f32|f16|q8_0] [--conv-type f32|f16]
// decode: S seconds of latents (12.5 per second) through the chosen full strategy; encode: S seconds of
// 24 kHz audio; step: step-by-step decoding of S seconds, reported per latent (80 ms of audio each).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/log.h"
#include "engine/runtime/graph_profile.h"
#include "models/mimi/mimi_full_decoder.h"
#include "models/mimi/tests/mimi_test_weights.h"

using namespace engine;
using namespace engine::models::mimi;

namespace {

// On Linux ru_maxrss counts KiB, so dividing by 1024 gives MiB. It is the process's high-water
// mark and never falls, so loading the weights and the warm-up runs count towards it too.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The first field of /proc/loadavg is the one-minute average. If the file cannot be read the
// string stays empty and the result line shows a bare "load=".
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first;
}

// Linear congruential generator with a fixed start, so each process gets the same input. The state
// wraps modulo 2^32; its upper 24 bits, 0 to 16777215, fit a float exactly and divided by 2^23
// give [0, 2), which is shifted to [-1, 1) and then scaled.
std::vector<float> seeded(size_t count, float scale) {
    std::vector<float> values(count);
    uint32_t state = 12345u;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        v = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    // Only these flags have defaults. The others that are read with at() must be given: a missing
    // one throws and ends in the handler below with exit code 1.
    std::map<std::string, std::string> args{{"--runs", "3"},
                                            {"--warmup", "1"},
                                            {"--strategy", "chunked"},
                                            {"--matmul-type", "f32"},
                                            {"--conv-type", "f32"}};
    // Arguments are taken strictly in pairs, so --log and --profile need a value as well, although
    // only their presence is tested.
    for (int i = 1; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    try {
        if (args.count("--log")) {
            core::configure_logging({true, std::nullopt});
        }
        const std::string task = args.at("--task");
        const double seconds = std::stod(args.at("--seconds"));
        runtime::SessionOptions options;
        // Must be set before the backend is built from these options.
        options.threads = std::stoi(args.at("--threads"));
        const runtime::SessionBackend backend(options);
        const auto size = models::mimi::testing::mimi_synthetic_size("full");
        const models::mimi::testing::MimiTestWeights weights(
            backend, args.at("--weights"), size, assets::parse_tensor_storage_type(args.at("--matmul-type")),
            assets::parse_tensor_storage_type(args.at("--conv-type")));
        const MimiDecoderBinding binding{backend, backend.effective_kind(), weights.decoder};
        MimiFullDecoder decoder(size.decoder);
        // Adding 0.5 before the truncation rounds to the nearest whole latent: 10 s gives 125, and
        // 1 s gives 12.5 + 0.5 = 13.
        const auto steps = static_cast<int64_t>(seconds * 12.5 + 0.5);
        const std::vector<float> latents = seeded(static_cast<size_t>(steps * size.decoder.latent_size), 1.0f);
        // 1920 samples are 80 ms at 24 kHz, so encode covers the same duration as decode: 125
        // steps make 240000 samples.
        const std::vector<float> audio = seeded(static_cast<size_t>(steps * 1920), 0.3f);
        MimiDecodeOptions decode_options;
        // Chunked decode and step share the last branch of the lambda below; this flag alone tells
        // them apart.
        decode_options.use_full_mimi = task != "step";
        std::vector<float> out;
        const auto once = [&] {
            if (task == "encode") {
                // A new prompt for each call, so that no run starts from an earlier result.
                EncodedAudioPrompt prompt;
                encode_audio_prompt(prompt, backend, backend.effective_kind(), size.encoder, weights.encoder,
                                    weights.speaker_proj, audio, 256ull << 20);
            } else if (task == "decode" && args.at("--strategy") == "single") {
                // This path goes straight to the runtime, so the repacking of the latents falls
                // inside the measured time.
                decoder.runtime()->decode_single_graph(
                    binding, pack_latents_channel_major(latents, steps, size.decoder.latent_size), steps,
                    decode_options, out);
            } else {
                decode_latents_to_audio(decoder, out, binding, nullptr, weights.emb_mean, weights.emb_std, latents,
                                        steps, decode_options);
            }
        };
        // The single-graph branch uses decoder.runtime() directly, so one latent is decoded
        // beforehand, outside the timing and even with --warmup 0.
        if (task == "decode" && args.at("--strategy") == "single") {
            decode_latents_to_audio(decoder, out, binding, nullptr, weights.emb_mean, weights.emb_std, latents, 1,
                                    decode_options);  // makes the runtime
        }
        for (int i = 0; i < std::stoi(args.at("--warmup")); ++i) {
            once();
        }
        std::vector<double> times_ms;
        for (int i = 0; i < std::stoi(args.at("--runs")); ++i) {
            const auto start = std::chrono::steady_clock::now();
            once();
            times_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Ascending order puts the best time in front. The median is the element at size / 2:
        // index 1 of 3 runs, or the upper of the two middle values for an even count.
        std::sort(times_ms.begin(), times_ms.end());
        const double median = times_ms[times_ms.size() / 2];
        // Taken from the rounded step count, not from --seconds, so the real-time factor matches
        // the work done: 125 steps are 10 s, and a median of 500 ms gives 20.
        const double audio_seconds = static_cast<double>(steps) * 0.08;
        std::printf("engine task=%s seconds=%.1f threads=%d median_ms=%.1f best_ms=%.1f rtf=%.1f", task.c_str(),
                    audio_seconds, options.threads, median, times_ms.front(), audio_seconds * 1000.0 / median);
        if (task == "step") {
            std::printf(" per_latent_ms=%.2f", median / static_cast<double>(steps));
        }
        std::printf(" matmul=%s conv=%s", args.at("--matmul-type").c_str(), args.at("--conv-type").c_str());
        // Peak memory is read before the optional profiled run, which therefore cannot raise it.
        std::printf(" peak_rss_mb=%.0f load=%s machine=\"%s\"\n", peak_rss_mb(), load_average().c_str(),
                    mellorin::bench::machine_description().c_str());
        // Profiling gets an extra run of its own after the result is printed, so its cost stays
        // out of the median. The profile is declared before the scope object that refers to it and
        // so outlives it.
        if (args.count("--profile")) {
            runtime::GraphProfile profile;
            const runtime::ScopedGraphProfile installed(profile);
            const auto start = std::chrono::steady_clock::now();
            once();
            mellorin::bench::print_profile(
                profile, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                options.threads, task.c_str());
        }
    } catch (const std::exception& error) {
        std::cerr << "mimi_codec_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
