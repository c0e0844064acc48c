/*
 * Joins the wall clock's milliseconds and an atomic counter, giving 1797785103357-0 for a first
 * call.
 */
#include "util/file_stamp.h"

#include <atomic>
#include <cstdint>

#include "util/data_file.h"

namespace halvane {

std::string file_stamp() {
    static std::atomic<std::uint64_t> counter{0};
    return std::to_string(unix_time_ms()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace halvane
