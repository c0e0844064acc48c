// How many CPUs a computation can use right now without waiting on CPUs that others hold.
//
// ggml's CPU workers meet at a spinning barrier after every graph node. When more workers run than
// there are free CPUs, the scheduler parks one of them for a whole time slice at almost every barrier
// and a computation that takes 0.4 s on a quiet machine takes tens of seconds. Lowering the worker
// count to the CPUs that are free just before a computation keeps the cost close to the free CPUs'
// share instead. Linux only: the runnable count comes from /proc/loadavg, the usable CPUs from the
// process's affinity mask, and the time busy outside that mask (threads that do not compete for it) from
// /proc/stat. Every function may be called from any thread; the only state is each thread's last load
// reading and the process's last per-CPU reading, under a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace engine::runtime {

// CPUs in this process's affinity mask, at least 1.
int32_t usable_cpu_count();

// The runnable-thread count of a /proc/loadavg line ("0.50 0.40 0.30 3/412 9876": 3, the reader
// included), or nothing when the text does not have that form.
std::optional<int32_t> parse_runnable_threads(std::string_view loadavg);

// One CPU's time in the kernel's clock ticks, from its "cpuN" line of /proc/stat.
struct CpuTicks {
    int32_t cpu = 0;
    uint64_t busy = 0;   // user, nice, system, irq, softirq and steal
    uint64_t total = 0;  // busy, idle and iowait
};

// The per-CPU lines of a /proc/stat text, in order; the machine's total line and any line that does not
// have the form are left out.
std::vector<CpuTicks> parse_cpu_ticks(std::string_view stat);

// The CPUs' worth of busy time between two readings on the CPUs outside `usable` (indexed by CPU number;
// a CPU past its end is outside): 2.5 means two and a half CPUs kept busy on average. CPUs missing from
// either reading, or whose counts went backwards, count as idle.
double busy_cpus_outside(const std::vector<CpuTicks>& earlier, const std::vector<CpuTicks>& later,
                         const std::vector<bool>& usable);

// Of the machine's other runnable threads, those that compete for the usable CPUs: less one for every whole
// CPU outside them kept busy, since a thread that runs there takes none of ours. Never below 0.
int32_t others_on_usable_cpus(int32_t other_runnable, double busy_cpus_outside);

// requested, lowered so that it and the other runnable threads fit in the usable CPUs; never below 1
// and never above requested. A requested count below 1 gives 1.
int32_t fit_compute_threads(int32_t requested, int32_t usable_cpus, int32_t other_runnable);

// The threads other than the caller that want one of its usable CPUs now: the median runnable count of a
// few reads of /proc/loadavg taken microseconds apart (a thread that wakes for a moment is not load),
// minus the caller, and, when the affinity mask leaves out some of the machine's CPUs, less the CPUs
// outside it that were kept busy over the last 100 ms or so (others_on_usable_cpus, from /proc/stat). A
// reading serves the thread that took it for 20 ms, so that a stream of computations reads the files
// fifty times a second at most; never another thread, whose own workers it may have counted. Nothing
// when /proc/loadavg cannot be read.
std::optional<int32_t> other_runnable_threads();

}  // namespace engine::runtime
