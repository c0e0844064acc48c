// What every benchmark prints about the machine it ran on (with its memory's read streaming rate), and its
// graph profile tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Declared, not included: the desktop's benchmarks use this header too, and never see engine headers.
namespace engine::runtime {
class GraphProfile;
}

namespace mellorin::bench {

// The middle value of `values` (the upper one of the two middle values of an even count); not empty.
double median_of(std::vector<double> values);

// "<CPU model name>, <n> logical CPUs", from /proc/cpuinfo and sysconf.
std::string machine_description();

// `count` values uniform in [-1, 1), the same for the same seed.
std::vector<float> random_values(size_t count, uint32_t seed);

// Wall times in ms of `runs` calls of `once` after `warmup` untimed ones, shortest first.
std::vector<double> sorted_times_ms(int warmup, int runs, const std::function<void()>& once);

// The operations that took 97% of the profiled graph time, largest first, then the rest as one line; when
// stages ran side by side (speech decoding beside generation), the same per stage with the wall time of
// its graphs; and the matrix products' GFLOP per `unit` (one run of the measured work).
void print_profile(const engine::runtime::GraphProfile& profile, double wall_ms, int threads, const char* unit);

// A schedule profile's stages: how many graphs each computed, from when to when (ms since the profile was
// made), how long they computed and waited for workers, their graphs and time by worker count, and a
// timeline of the workers each stage kept busy over the `wall_ms` the profile covered.
void print_schedule(const engine::runtime::GraphProfile& profile, double wall_ms);

// Bytes per second that `threads` threads read from a buffer of `bytes` bytes (by default far larger than the
// caches), each streaming its own consecutive share with vector loads: the best of a few passes, in GB/s.
double read_streaming_gb_per_s(int threads, size_t bytes = size_t{512} << 20);

}  // namespace mellorin::bench
