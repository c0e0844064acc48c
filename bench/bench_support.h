// What every benchmark prints about the machine it ran on.
#pragma once

#include <string>

namespace mellorin::bench {

// "<CPU model name>, <n> logical CPUs", from /proc/cpuinfo and sysconf.
std::string machine_description();

}  // namespace mellorin::bench
