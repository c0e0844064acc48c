// Level lists of the benchmarks' command lines.
#include "bench_levels.h"

#include <algorithm>
#include <stdexcept>

namespace mellorin::bench {

std::vector<engine::ggml_ext::CpuLevel> parse_levels(const std::string& list) {
    std::vector<engine::ggml_ext::CpuLevel> levels;
    size_t start = 0;
    // With "avx512,avx2" (11 characters) the first turn takes 0 to 6, the second 7 to 11, and
    // start becomes 12, which ends the loop. The min turns a find without a comma into the list's
    // end.
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, end - start);
        const auto level = engine::ggml_ext::parse_cpu_level(name);
        if (!level) {
            throw std::invalid_argument("unknown level " + name + " (scalar, avx2, avx_vnni or avx512)");
        }
        levels.push_back(*level);
        start = end + 1;
    }
    return levels;
}

}  // namespace mellorin::bench
