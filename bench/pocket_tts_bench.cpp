// PocketTTS synthesis speed on one package: real-time factor of a text, time to first audio (the first
// sentence spoken, prepare included) with a cached preset voice and with a voice cloned from reference
// audio on an empty voice cache, peak memory, and where the time goes (the session's timing lines, with
// --log; with --profile, one more run of the text node by node per operation, and one more as it runs
// with the stages' schedule, the FlowLM step's weight streaming rate and the memory's), for a given thread
// count and weight type. The torch peer (pocket_tts_torch.py) runs the same
// FlowLM steps on the same weights.
//
// Usage: pocket_tts_bench --model DIR [--threads N] [--weight-type T] [--conv-type T] [--chars N]
//                         [--max-steps N] [--voice NAME] [--repeats N] [--log] [--profile]
// --conv-type sets the Mimi convolution kernels' type (pocket_tts.conv_weight_type, native by default);
// --max-steps caps the latent frames per text chunk (80 ms each; unset: as the text's length says).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/core/log.h"
#include "engine/runtime/graph_profile.h"
#include "models/pocket_tts/pocket_tts_loader.h"
#include "models/pocket_tts/pocket_tts_session.h"

namespace rt = engine::runtime;

namespace {

constexpr const char* kParagraph =
    "The morning was quiet, and the river ran slowly past the old mill. A small boat drifted near the bank while "
    "two birds watched from a branch. She opened the window, listened to the rain, and wrote a short letter to her "
    "brother. He said that the train would leave at seven, so they packed their bags the night before. ";

std::string text_of(size_t chars) {
    std::string text;
    while (text.size() < chars) {
        text += kParagraph;
    }
    text.resize(chars);
    return text.substr(0, text.find_last_of(' '));
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Prepare and run of `request`, in milliseconds.
double spoken_ms(rt::IOfflineVoiceTaskSession& session, const rt::TaskRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    session.prepare(rt::make_prepare_request(request));
    session.run(request);
    return ms_since(start);
}

// Five seconds of a gliding tone with a little noise: reference audio for a cloned voice.
rt::AudioBuffer reference_audio() {
    rt::AudioBuffer audio{24000, 1, std::vector<float>(5 * 24000)};
    uint32_t state = 1;
    for (size_t i = 0; i < audio.samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 24000.0;
        audio.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (120 + 40 * t) * t) +
                                              0.02 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
    }
    return audio;
}

// The FlowLM step graphs' median time by the workers they had, the weight bytes a step reads per second
// then, and what the memory streams with as many threads.
void print_step_rate(const std::vector<rt::GraphRun>& steps, uint64_t weight_bytes, int threads) {
    std::map<int32_t, std::vector<double>> by_workers;
    for (const rt::GraphRun& step : steps) {
        by_workers[step.workers].push_back(step.end_ms - step.start_ms);
    }
    for (auto& [workers, ms] : by_workers) {
        std::sort(ms.begin(), ms.end());
        const double median_ms = ms[ms.size() / 2];
        std::printf("FlowLM step on %d worker(s): %zu steps, median %.2f ms, %.1f MB of weights: %.1f GB/s\n", workers,
                    ms.size(), median_ms, static_cast<double>(weight_bytes) / 1e6,
                    static_cast<double>(weight_bytes) / median_ms / 1e6);
    }
    for (int t = 1; t <= std::max(1, threads); t *= 2) {
        std::printf("memory read streaming with %d thread(s): %.1f GB/s\n", t,
                    mellorin::bench::read_streaming_gb_per_s(t));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        args[key] = (key == "--log" || key == "--profile" || i + 1 >= argc) ? "1" : argv[++i];
    }
    auto value = [&](const std::string& key, const std::string& fallback) {
        return args.contains(key) ? args[key] : fallback;
    };
    try {
        engine::core::configure_logging({args.contains("--log"), std::nullopt});
        rt::ModelLoadRequest load;
        load.model_path = value("--model", "");
        const auto model = engine::models::pocket_tts::make_pocket_tts_loader()->load(load);
        rt::SessionOptions options;
        options.threads = std::stoi(value("--threads", "1"));
        options.values["pocket_tts.weight_type"] = value("--weight-type", "native");
        options.values["pocket_tts.conv_weight_type"] = value("--conv-type", "native");
        const auto started = std::chrono::steady_clock::now();
        auto session = model->create_session({rt::VoiceTaskKind::Tts, rt::RunMode::Offline}, options);
        auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session);
        const double load_ms = ms_since(started);

        rt::TaskRequest request;
        request.text_input = rt::TaskText{text_of(std::stoul(value("--chars", "200"))), ""};
        request.voice = rt::VoiceCondition{rt::VoiceReference{std::nullopt, value("--voice", "alba")}, std::nullopt};
        request.options = {{"seed", "5"}, {"eos_threshold", value("--eos-threshold", "1e9")}};
        if (args.contains("--max-steps")) {
            request.options["max_steps"] = args["--max-steps"];
        }
        auto prepare_start = std::chrono::steady_clock::now();
        offline.prepare(rt::make_prepare_request(request));
        const double prepare_ms = ms_since(prepare_start);
        std::printf(
            "machine: %s\nthreads %s, weights %s, convolutions %s, %zu characters; session %.1f ms, prepare %.1f ms\n",
            mellorin::bench::machine_description().c_str(), value("--threads", "1").c_str(),
            value("--weight-type", "native").c_str(), value("--conv-type", "native").c_str(),
            request.text_input->text.size(), load_ms, prepare_ms);
        const int repeats = std::stoi(value("--repeats", "3"));
        for (int r = 0; r < repeats; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const rt::TaskResult result = offline.run(request);
            const double wall_ms = ms_since(start);
            const double audio_ms =
                1000.0 * static_cast<double>(result.audio->samples.size()) / result.audio->sample_rate;
            std::printf("run %d: %.1f ms for %.1f ms of audio, %.2fx real time\n", r, wall_ms, audio_ms,
                        audio_ms / wall_ms);
        }
        // Time to first audio: the first sentence, as the first chunk of a longer text would be spoken.
        rt::TaskRequest first = request;
        first.text_input->text = std::string(kParagraph).substr(0, std::string(kParagraph).find('.') + 1);
        std::printf("first audio, cached voice: %.1f ms\n", spoken_ms(offline, first));
        std::printf("peak memory: %.0f MiB\n", peak_rss_mib());
        if (args.contains("--profile")) {
            {
                rt::GraphProfile graph_profile;
                const rt::ScopedGraphProfile installed(graph_profile);
                const auto start = std::chrono::steady_clock::now();
                offline.run(request);
                mellorin::bench::print_profile(graph_profile, ms_since(start), options.threads, "synthesis");
            }
            rt::GraphProfile schedule(rt::ProfileDetail::schedule);
            {
                const rt::ScopedGraphProfile installed(schedule);
                offline.run(request);
            }
            mellorin::bench::print_schedule(schedule, schedule.ms_since_start(std::chrono::steady_clock::now()));
            const auto& pocket = dynamic_cast<const engine::models::pocket_tts::PocketTTSSession&>(offline);
            print_step_rate(schedule.runs("generation"), pocket.acoustic_model().step_weight_bytes(), options.threads);
        }
        session.reset();
        auto cold_session = model->create_session({rt::VoiceTaskKind::Tts, rt::RunMode::Offline}, options);
        rt::TaskRequest clone = first;
        clone.voice = rt::VoiceCondition{rt::VoiceReference{reference_audio(), std::nullopt}, std::nullopt};
        std::printf("first audio, cold clone: %.1f ms\n",
                    spoken_ms(dynamic_cast<rt::IOfflineVoiceTaskSession&>(*cold_session), clone));
    } catch (const std::exception& error) {
        std::cerr << "pocket_tts_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
