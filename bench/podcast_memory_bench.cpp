// Peak memory of rendering one podcast in the desktop application, against the size of the podcast itself.
// The stand-in server of the desktop tests speaks each line as 1000 samples of 24 kHz 16-bit audio per byte
// of text, so a script of N minutes is N x 2 lines of 720 characters (30 s each). The render_podcast
// command runs through the dispatcher, as a page calls it, up to the answer text the page receives; the
// process's peak resident memory (VmHWM, reset just before) is printed beside the podcast's WAV size, the
// peer that the ratio is taken against ("copies": how many podcasts' worth of memory the render held).
// With --render-only it measures the rendering alone (speech requests, the join and the answer's base64),
// without the dispatcher writing the answer out as JSON text. Not a test: run it by hand.
//   podcast_memory_bench [--render-only] [MINUTES...]        (default: 30)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/podcast.h"
#include "bench_support.h"
#include "bridge/dispatcher.h"
#include "commands/command_args.h"
#include "commands/shell.h"
#include "supervisor/supervisor.h"

namespace {

constexpr std::size_t line_characters = 720;  // 30 s of speech at the stand-in's rate
constexpr std::size_t lines_per_minute = 2;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    }
    return -1;
}

// A loopback port that was free a moment ago; the stand-in binds it right after.
int free_port() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// A shell and a hotkey facility that do nothing: the render command touches neither.
class NoShell : public halvane::Shell {
public:
    bool has_window(std::string_view) override { return false; }
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    std::optional<bool> window_visible(std::string_view) override { return std::nullopt; }
    std::optional<halvane::MonitorGeometry> window_monitor(std::string_view) override { return std::nullopt; }
    std::optional<halvane::MonitorGeometry> primary_monitor() override { return std::nullopt; }
    std::optional<halvane::WindowSize> outer_size(std::string_view) override { return std::nullopt; }
    void move_window(std::string_view, int, int) override {}
    void emit_event(std::string_view, std::string_view, std::string_view) override {}
    void exit(int) override {}
};

class NoHotkeys : public halvane::HotkeyFacility {
public:
    std::optional<std::string> register_shortcut(const std::string&) override { return std::nullopt; }
    void unregister_all() override {}
    std::optional<halvane::Shortcut> parse(const std::string&) override { return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> lengths;
    bool render_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--render-only") {
            render_only = true;
        } else {
            lengths.push_back(std::atoi(argv[i]));
        }
    }
    if (lengths.empty()) lengths.push_back(30);

    const int port = free_port();
    setenv("HALVANE_PORT", std::to_string(port).c_str(), 1);
    const pid_t server = fork();
    if (server == 0) {
        execl(HALVANE_STANDIN_SERVER, HALVANE_STANDIN_SERVER, "--port", std::to_string(port).c_str(), nullptr);
        _exit(127);
    }
    while (!halvane::engine_healthy()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::printf("machine: %s\n", mellorin::bench::machine_description().c_str());
    std::printf("threads: %s; warm-up: none (one render per length, peak memory)\n",
                render_only ? "the calling thread, render only" : "the dispatcher's task pool, whole command");
    std::printf("%8s %12s %14s %14s %8s\n", "minutes", "wav_kB", "baseline_kB", "peak_kB", "copies");
    NoShell shell;
    NoHotkeys hotkeys;
    for (int minutes : lengths) {
        nlohmann::json turns = nlohmann::json::array();
        for (std::size_t n = 0; n < static_cast<std::size_t>(minutes) * lines_per_minute; ++n) {
            turns.push_back({{"voice", n % 2 ? "paul" : "alba"}, {"text", std::string(line_characters, 'a')}});
        }
        halvane::TaskPool tasks(2);
        halvane::AppServices services{shell, hotkeys, tasks};
        // The answer is not kept: a copy of its text would count against the render.
        struct Outcome {
            bool ok = false;
            std::string summary;  // the error text, else the answer's "bytes" member
        };
        std::promise<Outcome> answered;
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current resident size
        const long baseline = status_kib("VmRSS:");
        if (render_only) {
            std::vector<halvane::audio::TurnArg> args;
            for (const auto& turn : turns) args.push_back({turn["voice"], turn["text"]});
            auto rendered = halvane::audio::render_podcast_task(args, 350, 1.0f);
            const long peak = status_kib("VmHWM:");
            if (auto* error = std::get_if<std::string>(&rendered)) {
                std::printf("render failed: %s\n", error->c_str());
                break;
            }
            const double wav_bytes = std::get<nlohmann::ordered_json>(rendered)["bytes"].get<double>();
            std::printf("%8d %12.0f %14ld %14ld %8.2f\n", minutes, wav_bytes / 1024, baseline, peak,
                        (peak - baseline) * 1024.0 / wav_bytes);
            continue;
        }
        halvane::dispatch_command(services, {"render_podcast",
                                             {{"turns", turns}, {"gapMs", 350}, {"speed", 1}},
                                             "main",
                                             [&](const halvane::CommandAnswer& a) {
                                                 if (!a.ok) return answered.set_value({false, a.text});
                                                 const std::size_t at = a.text.find("\"bytes\":") + 8;
                                                 answered.set_value({true, a.text.substr(at, 20)});
                                             }});
        const Outcome answer = answered.get_future().get();
        const long peak = status_kib("VmHWM:");
        if (!answer.ok) {
            std::printf("render failed: %s\n", answer.summary.c_str());
            break;
        }
        const double wav_bytes = std::atof(answer.summary.c_str());
        std::printf("%8d %12.0f %14ld %14ld %8.2f\n", minutes, wav_bytes / 1024, baseline, peak,
                    (peak - baseline) * 1024.0 / wav_bytes);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 0;
}
