// Free-CPU estimate from the kernel's instantaneous runnable count.
#include "engine/runtime/cpu_availability.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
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

std::atomic<int32_t> last_reading{0};
std::atomic<int64_t> last_reading_ns{0};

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

int32_t fit_compute_threads(int32_t requested, int32_t usable_cpus, int32_t other_runnable) {
    const int32_t wanted = std::max(1, requested);
    const int32_t free_cpus = usable_cpus - std::max(0, other_runnable);
    return std::clamp(free_cpus, 1, wanted);
}

std::optional<int32_t> other_runnable_threads() {
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Racing callers may both sample and overwrite each other's reading: either one is fresh.
    const int64_t taken_ns = last_reading_ns.load(std::memory_order_acquire);
    if (taken_ns != 0 && now_ns - taken_ns < kReadingLifetime.count()) {
        return last_reading.load(std::memory_order_relaxed);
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
    const int32_t others = runnable[kLoadSamples / 2] - 1;
    last_reading.store(others, std::memory_order_relaxed);
    last_reading_ns.store(now_ns, std::memory_order_release);
    return others;
}

}  // namespace engine::runtime
