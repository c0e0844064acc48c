// The --levels argument of the benchmarks that run the fused kernels once per instruction-set level.
#pragma once

#include <string>
#include <vector>

#include "ggml-ext/cpu_kernels.h"

namespace mellorin::bench {

// The levels of a comma-separated list ("avx512,avx2"), in its order; throws std::invalid_argument on an
// unknown name.
std::vector<engine::ggml_ext::CpuLevel> parse_levels(const std::string& list);

}  // namespace mellorin::bench
