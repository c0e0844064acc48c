// What every benchmark prints about the machine it ran on, and its graph profile tables.
#pragma once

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

// The operations that took 97% of the profiled graph time, largest first, then the rest as one line; when
// stages ran side by side (speech decoding beside generation), the same per stage with the wall time of
// its graphs; and the matrix products' GFLOP per `unit` (one run of the measured work).
void print_profile(const engine::runtime::GraphProfile& profile, double wall_ms, int threads, const char* unit);

}  // namespace mellorin::bench
