// Machine description and graph profile tables for benchmark reports.
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/runtime/graph_profile.h"

namespace mellorin::bench {

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

namespace {

// One table: the operations that took 97% of `timings`' time, largest first, then the rest as one line.
void print_operations(const std::vector<engine::runtime::OperationTiming>& timings, int threads) {
    double total = 0.0;
    for (const engine::runtime::OperationTiming& timing : timings) {
        total += timing.ms;
    }
    std::printf("  | operation | nodes | ms | share | GFLOP/s per thread |\n  |---|---|---|---|---|\n");
    double shown = 0.0;
    int64_t rest_nodes = 0;
    double rest_ms = 0.0;
    for (const engine::runtime::OperationTiming& timing : timings) {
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
}

}  // namespace

void print_profile(const engine::runtime::GraphProfile& profile, double wall_ms, int threads, const char* unit) {
    const double total = profile.total_ms();
    std::printf("  profile: %lld graphs, %.1f ms computing node by node (%.1f ms wall)\n",
                static_cast<long long>(profile.graphs()), total, wall_ms);
    print_operations(profile.by_time(), threads);
    const std::vector<std::string> stages = profile.stages();
    if (stages.size() > 1) {
        // Stages that ran side by side share the workers: each one's graphs took this much of the wall time.
        for (const std::string& stage : stages) {
            const std::vector<engine::runtime::OperationTiming> timings = profile.by_time(stage);
            double nodes_ms = 0.0;
            for (const engine::runtime::OperationTiming& timing : timings) {
                nodes_ms += timing.ms;
            }
            std::printf("  stage %s: %.1f ms in its graphs, %.1f ms computing node by node (%.0f%% of the wall)\n",
                        stage.empty() ? "(unnamed)" : stage.c_str(), profile.graph_ms(stage), nodes_ms,
                        100.0 * profile.graph_ms(stage) / wall_ms);
            print_operations(timings, threads);
        }
    }
    std::printf("  matrix products: %.1f GFLOP per %s\n", profile.total_flops() / 1e9, unit);
}

}  // namespace mellorin::bench
