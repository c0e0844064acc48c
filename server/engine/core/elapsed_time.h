// Stage durations for the timing log: milliseconds on the steady clock, as a fraction so that stages
// shorter than a millisecond still show.
#pragma once

#include <chrono>

namespace engine::core {

// Milliseconds from `start` to now.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace engine::core
