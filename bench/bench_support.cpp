// Machine description and graph profile tables for benchmark reports.
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/graph_profile.h"

namespace mellorin::bench {

double median_of(std::vector<double> values) {
    // The vector is a copy, so sorting it leaves the caller's values in their order. Five values
    // give index 2, the true middle, and four give index 2 as well.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string machine_description() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        // With position 0, rfind can match only at the start of the line, which makes this a
        // prefix test. If no line matches, or the file does not open, the model stays "unknown
        // CPU".
        if (line.rfind("model name", 0) == 0) {
            // The offset of 2 steps over the colon and the space after it. The first entry is
            // enough, since /proc/cpuinfo repeats the name for each logical CPU.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " logical CPUs";
}

std::vector<float> random_values(size_t count, uint32_t seed) {
    // The generator is local and seeded on each call, so the values depend only on the arguments
    // and not on earlier calls.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

std::vector<double> sorted_times_ms(int warmup, int runs, const std::function<void()>& once) {
    std::vector<double> times_ms;
    for (int i = 0; i < warmup + runs; ++i) {
        // The clock is read right before and right after the call, so storing the result is not
        // part of the time.
        const auto start = std::chrono::steady_clock::now();
        once();
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        // Warm-up calls go through the same path but their times are dropped: with warmup 3 and
        // runs 21, turns 3 to 23 are kept.
        if (i >= warmup) {
            times_ms.push_back(elapsed.count());
        }
    }
    // Callers rely on this order when they read the median at index size / 2.
    std::sort(times_ms.begin(), times_ms.end());
    return times_ms;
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
        // The test comes before the row's own time is added, so the operation that crosses 97%
        // still gets a row. Times of 90, 8 and 2 ms print the first two, and the third goes to the
        // rest. This needs the timings to arrive largest first.
        if (shown >= 0.97 * total) {
            rest_nodes += timing.nodes;
            rest_ms += timing.ms;
            continue;
        }
        shown += timing.ms;
        // An operation without a flop count or a measured time keeps an empty rate cell.
        char rate[32] = "";
        if (timing.flops > 0 && timing.ms > 0) {
            // ms * 1e6 is the time in nanoseconds, and flops per nanosecond are GFLOP/s: 2e9 flops
            // in 10 ms on 4 threads print 50.0.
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
    // With a single stage its table would only repeat the one above.
    if (stages.size() > 1) {
        // Stages that ran side by side share the workers: each one's graphs took this much of the wall time.
        for (const std::string& stage : stages) {
            const std::vector<engine::runtime::OperationTiming> timings = profile.by_time(stage);
            // Node times are summed per stage, because total covers the whole profile while the
            // percentage below is taken from the stage's graph time.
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

namespace {

constexpr int kTimelineColumns = 60;
constexpr size_t kStreamStep = 128;  // bytes per loop turn
constexpr int kStreamPasses = 5;

// The mean number of workers a stage's graphs kept busy over [from_ms, to_ms).
double busy_workers(const std::vector<engine::runtime::GraphRun>& runs, double from_ms, double to_ms) {
    double worker_ms = 0.0;
    for (const engine::runtime::GraphRun& run : runs) {
        // The run is clipped to the interval, and one that lies outside gives zero or less and is
        // skipped. A run from 10 to 30 ms on 4 workers, seen over 20 to 40 ms, overlaps by 10 ms,
        // adds 40 worker ms and yields a mean of 2.
        const double overlap = std::min(run.end_ms, to_ms) - std::max(run.start_ms, from_ms);
        if (overlap > 0.0) {
            worker_ms += overlap * run.workers;
        }
    }
    return worker_ms / (to_ms - from_ms);
}

// Sums the bytes as 64-bit words so that the loads cannot be left out; the sum itself means nothing. A turn's
// independent sums let the compiler keep them in vector registers on any architecture.
uint64_t stream_bytes(const uint8_t* data, size_t bytes) {
    // 128 bytes make 16 words, each with a running sum of its own, so no addition waits for the
    // one before it.
    constexpr size_t kWords = kStreamStep / sizeof(uint64_t);
    uint64_t sums[kWords] = {};
    // Only whole steps are read; a tail shorter than 128 bytes would be left out. The caller hands
    // over shares that are multiples of the step.
    for (size_t i = 0; i + kStreamStep <= bytes; i += kStreamStep) {
        const auto* turn = reinterpret_cast<const uint64_t*>(data + i);
        for (size_t word = 0; word < kWords; ++word) {
            sums[word] += turn[word];
        }
    }
    uint64_t total = 0;
    for (const uint64_t sum : sums) {
        total += sum;
    }
    return total;
}

}  // namespace

void print_schedule(const engine::runtime::GraphProfile& profile, double wall_ms) {
    std::printf("  schedule: whole graphs as they run, %.1f ms wall\n", wall_ms);
    std::printf(
        "  | stage | graphs | from ms | to ms | computing ms | waiting for workers ms | graphs (ms) by workers |\n"
        "  |---|---|---|---|---|---|---|\n");
    const std::vector<std::string> stages = profile.stages();
    for (const std::string& stage : stages) {
        const std::vector<engine::runtime::GraphRun> runs = profile.runs(stage);
        // A stage without runs gets no row, since front() below needs one. The timeline further
        // down still prints a line of dots for it.
        if (runs.empty()) {
            continue;
        }
        double to_ms = 0.0;
        double wait_ms = 0.0;
        std::vector<std::pair<int64_t, double>> by_workers;
        for (const engine::runtime::GraphRun& run : runs) {
            // The end is a maximum over all the runs, because graphs of one stage may overlap and
            // the last one listed need not finish last.
            to_ms = std::max(to_ms, run.end_ms);
            wait_ms += run.wait_ms;
            // A run with a worker count below 1 is counted under one worker, which keeps the index
            // workers - 1 valid.
            const auto workers = static_cast<size_t>(std::max(1, run.workers));
            if (by_workers.size() < workers) {
                // Slot w stands for w + 1 workers. The vector only grows, and new slots start at
                // zero graphs and zero ms.
                by_workers.resize(workers);
            }
            by_workers[workers - 1].first += 1;
            by_workers[workers - 1].second += run.end_ms - run.start_ms;
        }
        std::string counts;
        for (size_t w = 0; w < by_workers.size(); ++w) {
            if (by_workers[w].first > 0) {
                char part[64];
                // Each part reads "workers: graphs (ms)", so 12 graphs on one worker taking 30 ms
                // and 5 on four taking 80 ms give "1: 12 (30), 4: 5 (80)".
                std::snprintf(part, sizeof(part), "%s%zu: %lld (%.0f)", counts.empty() ? "" : ", ", w + 1,
                              static_cast<long long>(by_workers[w].first), by_workers[w].second);
                counts += part;
            }
        }
        std::printf("  | %s | %zu | %.1f | %.1f | %.1f | %.1f | %s |\n", stage.empty() ? "(unnamed)" : stage.c_str(),
                    runs.size(), runs.front().start_ms, to_ms, profile.graph_ms(stage), wait_ms, counts.c_str());
    }
    // A wall time of 6000 ms makes columns of 100 ms.
    const double column_ms = wall_ms / kTimelineColumns;
    std::printf("  timeline, %d columns of %.0f ms: the mean workers each stage kept computing (. for none)\n",
                kTimelineColumns, column_ms);
    for (const std::string& stage : stages) {
        const std::vector<engine::runtime::GraphRun> runs = profile.runs(stage);
        std::string line;
        for (int i = 0; i < kTimelineColumns; ++i) {
            const double busy = busy_workers(runs, i * column_ms, (i + 1) * column_ms);
            // A column holds one character: below 0.05 a dot, from there up to 1 the digit 1, so
            // that brief work stays visible, then the rounded mean, capped at 9. Thus 0.3 shows 1,
            // 2.4 shows 2 and 12 shows 9.
            line += busy < 0.05 ? '.' : static_cast<char>('0' + std::clamp(std::lround(std::max(1.0, busy)), 1L, 9L));
        }
        std::printf("  %-12s |%s|\n", stage.empty() ? "(unnamed)" : stage.c_str(), line.c_str());
    }
}

double read_streaming_gb_per_s(int threads, size_t bytes) {
    const int count = std::max(1, threads);
    // Rounding down to whole steps lets stream_bytes read every byte of a share. For 536870912
    // bytes and 3 threads the quotient 178956970 becomes 178956928. It also makes the size a
    // multiple of the 64-byte alignment, as aligned_alloc asks.
    const size_t share = bytes / static_cast<size_t>(count) / kStreamStep * kStreamStep;
    const std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
        static_cast<uint8_t*>(std::aligned_alloc(64, share * static_cast<size_t>(count))), &std::free);
    // A result of 0 tells the caller that the buffer could not be allocated.
    if (!buffer) {
        return 0.0;
    }
    // Writing every byte makes the system back the pages with memory now; otherwise the first pass
    // would time page faults.
    std::memset(buffer.get(), 1, share * static_cast<size_t>(count));
    double best = 0.0;
    // Each reader writes only its own slot, so the threads need no lock.
    std::vector<uint64_t> sums(static_cast<size_t>(count));
    for (int pass = 0; pass < kStreamPasses; ++pass) {
        // Starting and joining the threads falls inside the timed span, and taking the best pass
        // limits what a slow start or a preempted thread does to the result.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> readers;
        for (int t = 0; t < count; ++t) {
            readers.emplace_back(
                [&, t] { sums[static_cast<size_t>(t)] = stream_bytes(buffer.get() + t * share, share); });
        }
        // All readers must be joined before the clock is read, and before the vector goes away,
        // since destroying a joinable std::thread ends the program.
        for (std::thread& reader : readers) {
            reader.join();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The bytes of all shares count together: 536870912 bytes in 0.025 s are about 21.5 GB/s.
        best = std::max(best, static_cast<double>(share * static_cast<size_t>(count)) / seconds / 1e9);
    }
    return best;
}

}  // namespace mellorin::bench
