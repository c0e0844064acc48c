// Free-CPU estimate from the kernel's instantaneous runnable count.
#include "engine/runtime/cpu_availability.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace engine::runtime {
namespace {

// The median of three reads 50 us apart: a thread that wakes for a moment (a timer, an audio callback)
// is in one read at most, and so is a moment when a busy thread waited for its disk. Under-counting
// costs far more than over-counting: one worker too many stalls every barrier of the graph.
constexpr int kLoadSamples = 3;
constexpr auto kLoadSampleGap = std::chrono::microseconds(50);
constexpr size_t kLoadavgBytes = 128;
// Load changes on the scale of process starts and time slices; 20 ms keeps a stream of graphs from
// reading /proc/loadavg more than 50 times a second.
constexpr auto kReadingLifetime = std::chrono::nanoseconds(std::chrono::milliseconds(20));

// Busy time is counted in clock ticks (100 per second): over 100 ms a CPU's share is known to a tenth.
constexpr auto kBusyWindow = std::chrono::milliseconds(100);
// The per-CPU time fields of /proc/stat that count as busy, by position after the name: user, nice and
// system, then (after idle and iowait) irq, softirq and steal; the guest fields are inside user already.
constexpr std::array<bool, 8> kBusyField = {true, true, true, false, false, true, true, true};

// The calling thread's last reading. A reading leaves out only the thread that takes it: shared with
// the threads of a sibling computation (a speech session generates on one thread while another decodes),
// it would hand each the other's moment, which counted the reader's own workers as others whenever the
// sibling took it while the reader computed.
struct LoadReading {
    int32_t others = 0;
    int64_t taken_ns = 0;
};
thread_local LoadReading last_reading;

// The busy time outside the affinity mask, from two per-CPU readings at least kBusyWindow apart.
struct OutsideBusyReader {
    std::mutex mutex;
    std::vector<CpuTicks> earlier;
    std::chrono::steady_clock::time_point earlier_time;
    double busy_outside = 0.0;
};

std::vector<bool> usable_cpu_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return {};
    }
    std::vector<bool> usable(CPU_SETSIZE, false);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        usable[static_cast<size_t>(cpu)] = CPU_ISSET(cpu, &set) != 0;
    }
    return usable;
}

std::vector<CpuTicks> read_cpu_ticks() {
    std::ifstream file("/proc/stat");
    std::string text;
    std::string line;
    // The CPU lines come first; the interrupt counts after them can be long and are not read.
    while (std::getline(file, line) && line.rfind("cpu", 0) == 0) {
        text += line;
        text += '\n';
    }
    return parse_cpu_ticks(text);
}

// Whole CPUs outside the mask kept busy lately; 0 while the mask holds every CPU, or before two readings.
double busy_outside_mask() {
    static OutsideBusyReader reader;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0 && usable_cpu_count() >= online) {
        return 0.0;
    }
    const std::lock_guard lock(reader.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!reader.earlier.empty() && now - reader.earlier_time < kBusyWindow) {
        return reader.busy_outside;
    }
    std::vector<CpuTicks> later = read_cpu_ticks();
    if (!reader.earlier.empty()) {
        reader.busy_outside = busy_cpus_outside(reader.earlier, later, usable_cpu_mask());
    }
    reader.earlier = std::move(later);
    reader.earlier_time = now;
    return reader.busy_outside;
}

std::optional<int32_t> read_runnable_threads() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[kLoadavgBytes];
    const ssize_t got = ::read(fd, text, sizeof(text));
    ::close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    return parse_runnable_threads(std::string_view(text, static_cast<size_t>(got)));
}

}  // namespace

int32_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<int32_t> parse_runnable_threads(std::string_view loadavg) {
    // Skip the three load averages to the "R/T" field.
    size_t pos = 0;
    for (int field = 0; field < 3; ++field) {
        const size_t space = loadavg.find(' ', pos);
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        pos = space + 1;
    }
    const size_t slash = loadavg.find('/', pos);
    if (slash == std::string_view::npos || slash == pos) {
        return std::nullopt;
    }
    int32_t runnable = 0;
    const char* first = loadavg.data() + pos;
    const char* last = loadavg.data() + slash;
    const auto [end, error] = std::from_chars(first, last, runnable);
    if (error != std::errc{} || end != last || runnable < 0) {
        return std::nullopt;
    }
    return runnable;
}

std::vector<CpuTicks> parse_cpu_ticks(std::string_view stat) {
    std::vector<CpuTicks> cpus;
    size_t start = 0;
    while (start < stat.size()) {
        const size_t end = std::min(stat.find('\n', start), stat.size());
        const std::string_view line = stat.substr(start, end - start);
        start = end + 1;
        // "cpuN" followed by its fields; "cpu " alone is the machine's total.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
            continue;
        }
        CpuTicks ticks;
        const char* cursor = line.data() + 3;
        const char* last = line.data() + line.size();
        auto parsed = std::from_chars(cursor, last, ticks.cpu);
        if (parsed.ec != std::errc{} || ticks.cpu < 0) {
            continue;
        }
        cursor = parsed.ptr;
        size_t field = 0;
        bool complete = true;
        for (; field < kBusyField.size(); ++field) {
            while (cursor < last && *cursor == ' ') {
                ++cursor;
            }
            uint64_t value = 0;
            parsed = std::from_chars(cursor, last, value);
            if (parsed.ec != std::errc{}) {
                complete = false;
                break;
            }
            cursor = parsed.ptr;
            (kBusyField[field] ? ticks.busy : ticks.total) += value;
        }
        if (!complete) {
            continue;
        }
        ticks.total += ticks.busy;
        cpus.push_back(ticks);
    }
    return cpus;
}

double busy_cpus_outside(const std::vector<CpuTicks>& earlier, const std::vector<CpuTicks>& later,
                         const std::vector<bool>& usable) {
    double busy = 0.0;
    for (const CpuTicks& now : later) {
        const auto index = static_cast<size_t>(now.cpu);
        if (index < usable.size() && usable[index]) {
            continue;
        }
        const auto before =
            std::find_if(earlier.begin(), earlier.end(), [&](const CpuTicks& ticks) { return ticks.cpu == now.cpu; });
        if (before == earlier.end() || now.total <= before->total || now.busy < before->busy) {
            continue;
        }
        busy += std::min(1.0,
                         static_cast<double>(now.busy - before->busy) / static_cast<double>(now.total - before->total));
    }
    return busy;
}

int32_t others_on_usable_cpus(int32_t other_runnable, double busy_cpus_outside) {
    // Only whole CPUs: a CPU outside half busy may hold a thread that wakes onto ours any moment.
    const double elsewhere = std::floor(std::max(0.0, busy_cpus_outside));
    return static_cast<int32_t>(std::max(0.0, static_cast<double>(other_runnable) - elsewhere));
}

int32_t fit_compute_threads(int32_t requested, int32_t usable_cpus, int32_t other_runnable) {
    const int32_t wanted = std::max(1, requested);
    const int32_t free_cpus = usable_cpus - std::max(0, other_runnable);
    return std::clamp(free_cpus, 1, wanted);
}

std::optional<int32_t> other_runnable_threads() {
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (last_reading.taken_ns != 0 && now_ns - last_reading.taken_ns < kReadingLifetime.count()) {
        return last_reading.others;
    }
    std::array<int32_t, kLoadSamples> runnable{};
    for (int sample = 0; sample < kLoadSamples; ++sample) {
        if (sample > 0) {
            std::this_thread::sleep_for(kLoadSampleGap);
        }
        const std::optional<int32_t> read = read_runnable_threads();
        if (!read) {
            return std::nullopt;
        }
        runnable[sample] = *read;
    }
    std::sort(runnable.begin(), runnable.end());
    // The count includes the calling thread, which is about to become one of the workers.
    const int32_t others = others_on_usable_cpus(runnable[kLoadSamples / 2] - 1, busy_outside_mask());
    last_reading = {others, now_ns};
    return others;
}

}  // namespace engine::runtime
