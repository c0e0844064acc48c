// How many CPUs a computation can use right now without waiting on CPUs that others hold.
//
// ggml's CPU workers meet at a spinning barrier after every graph node. When more workers run than
// there are free CPUs, the scheduler parks one of them for a whole time slice at almost every barrier
// and a computation that takes 0.4 s on a quiet machine takes tens of seconds. Lowering the worker
// count to the CPUs that are free just before a computation keeps the cost close to the free CPUs'
// share instead. Linux only: the runnable count comes from /proc/loadavg, the usable CPUs from the
// process's affinity mask. Every function may be called from any thread; the only state is the last
// load reading, shared through atomics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace engine::runtime {

// CPUs in this process's affinity mask, at least 1.
int32_t usable_cpu_count();

// The runnable-thread count of a /proc/loadavg line ("0.50 0.40 0.30 3/412 9876": 3, the reader
// included), or nothing when the text does not have that form.
std::optional<int32_t> parse_runnable_threads(std::string_view loadavg);

// requested, lowered so that it and the other runnable threads fit in the usable CPUs; never below 1
// and never above requested. A requested count below 1 gives 1.
int32_t fit_compute_threads(int32_t requested, int32_t usable_cpus, int32_t other_runnable);

// The threads other than the caller that want a CPU now: the median runnable count of a few reads of
// /proc/loadavg taken microseconds apart (a thread that wakes for a moment is not load), minus the
// caller. One reading serves every caller of the process for 20 ms, so that a stream of computations
// reads the file fifty times a second at most. Nothing when /proc/loadavg cannot be read.
std::optional<int32_t> other_runnable_threads();

}  // namespace engine::runtime
