// Machine description and graph profile tables for benchmark reports.
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "engine/runtime/graph_profile.h"

namespace mellorin::bench {

std::string machine_description() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " logical CPUs";
}

// The operations that took 97% of the profiled graph time, largest first, then the rest as one line.
void print_profile(const engine::runtime::GraphProfile& profile, double wall_ms, int threads, const char* unit) {
    const double total = profile.total_ms();
    std::printf("  profile: %lld graphs, %.1f ms computing node by node (%.1f ms wall)\n",
                static_cast<long long>(profile.graphs()), total, wall_ms);
    std::printf("  | operation | nodes | ms | share | GFLOP/s per thread |\n  |---|---|---|---|---|\n");
    double shown = 0.0;
    int64_t rest_nodes = 0;
    double rest_ms = 0.0;
    for (const engine::runtime::OperationTiming& timing : profile.by_time()) {
        if (shown >= 0.97 * total) {
            rest_nodes += timing.nodes;
            rest_ms += timing.ms;
            continue;
        }
        shown += timing.ms;
        char rate[32] = "";
        if (timing.flops > 0 && timing.ms > 0) {
            std::snprintf(rate, sizeof(rate), "%.1f", timing.flops / (timing.ms * 1e6) / threads);
        }
        std::printf("  | %s | %lld | %.1f | %.1f%% | %s |\n", timing.operation.c_str(),
                    static_cast<long long>(timing.nodes), timing.ms, 100.0 * timing.ms / total, rate);
    }
    if (rest_nodes > 0) {
        std::printf("  | others | %lld | %.1f | %.1f%% | |\n", static_cast<long long>(rest_nodes), rest_ms,
                    100.0 * rest_ms / total);
    }
    std::printf("  matrix products: %.1f GFLOP per %s\n", profile.total_flops() / 1e9, unit);
}

}  // namespace mellorin::bench
