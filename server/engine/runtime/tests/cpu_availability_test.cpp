#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/cpu_availability.h"

namespace engine::runtime {
namespace {

struct FitCase {
    int32_t requested;
    int32_t usable_cpus;
    int32_t other_runnable;
    int32_t expected;
};

TEST(CpuAvailability, compute_threads_shrink_to_the_free_cpus_and_never_below_one) {
    const std::vector<FitCase> cases = {
        {8, 8, 0, 8},                  // quiet machine: as asked
        {4, 8, 0, 4},                  // never more than asked
        {8, 8, 4, 4},                  // four CPUs busy elsewhere
        {8, 8, 7, 1},                  // one free CPU
        {8, 8, 30, 1},                 // heavily overloaded: one thread still runs the graph
        {8, 4, 0, 4},                  // affinity mask smaller than the request
        {0, 8, 0, 1},                  // an unset request still computes on one thread
        {-3, 8, 2, 1}, {8, 8, -1, 8},  // a caller that was not counted cannot free a CPU
        {2, 1, 0, 1},
    };
    for (const FitCase& c : cases) {
        EXPECT_EQ(fit_compute_threads(c.requested, c.usable_cpus, c.other_runnable), c.expected)
            << "requested " << c.requested << ", usable " << c.usable_cpus << ", others " << c.other_runnable;
    }
}

struct ParseCase {
    std::string text;
    std::optional<int32_t> expected;
};

TEST(CpuAvailability, runnable_count_is_read_from_the_fourth_loadavg_field) {
    const std::vector<ParseCase> cases = {
        {"0.50 0.40 0.30 3/412 9876\n", 3},
        {"26.89 22.49 19.00 22/554 1084\n", 22},
        {"0.00 0.00 0.00 1/1 1", 1},
        {"0.50 0.40 0.30 /412 9876\n", std::nullopt},   // no count before the slash
        {"0.50 0.40 0.30 3 412 9876\n", std::nullopt},  // no slash
        {"0.50 0.40 3/412 9876\n", std::nullopt},       // a field missing: "9876" has no slash
        {"0.50 0.40 0.30 x3/412 9876\n", std::nullopt},
        {"0.50 0.40 0.30 -3/412 9876\n", std::nullopt},
        {"0.50 0.40 0.30 99999999999/412 1\n", std::nullopt},  // out of range
        {"", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parse_runnable_threads(c.text), c.expected) << "text '" << c.text << "'";
    }
}

TEST(CpuAvailability, this_machine_has_a_cpu_and_a_readable_load) {
    EXPECT_GE(usable_cpu_count(), 1);
    // The reader itself is runnable, so the others are never negative; a second call within the
    // reading's lifetime gives a count as well.
    for (int call = 0; call < 2; ++call) {
        const std::optional<int32_t> others = other_runnable_threads();
        ASSERT_TRUE(others.has_value());
        EXPECT_GE(*others, 0);
    }
}

// A speech session generates on one thread while another decodes: a reading one of them took while the
// other's workers computed must not tell the other that its own workers, by then asleep, hold CPUs.
TEST(CpuAvailability, a_reading_serves_only_the_thread_that_took_it) {
    constexpr int kBusy = 8;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < kBusy; ++i) {
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::optional<int32_t> while_busy;
    std::thread([&while_busy] { while_busy = other_runnable_threads(); }).join();
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
    // Within the first reading's lifetime: this thread reads the load of its own moment.
    const std::optional<int32_t> after = other_runnable_threads();
    ASSERT_TRUE(while_busy.has_value() && after.has_value());
    ASSERT_GE(*while_busy, kBusy);
    // With room for other programs that start meanwhile.
    EXPECT_LE(*after + kBusy / 2, *while_busy);
}

TEST(CpuAvailability, per_cpu_ticks_are_read_from_the_cpu_lines_of_proc_stat) {
    const std::string stat =
        "cpu  900 10 300 5000 40 5 6 7 0 0\n"
        "cpu0 100 1 30 500 4 1 2 3 50 0\n"
        "cpu12 7 0 3 90 0 0 0 0\n"
        "cpu3 1 2 3\n"             // too few fields
        "cpux 1 2 3 4 5 6 7 8\n"   // no number
        "cpu-1 1 2 3 4 5 6 7 8\n"  // negative
        "intr 12345 1 2 3\n"
        "cpu4 1 2 3 4 5 6 7 8 99999999999999999999999\n";  // the guest field is never read
    const std::vector<CpuTicks> cpus = parse_cpu_ticks(stat);
    ASSERT_EQ(cpus.size(), 3u);
    // busy: user, nice, system, irq, softirq, steal; the guest fields are inside user already
    EXPECT_EQ(cpus[0].cpu, 0);
    EXPECT_EQ(cpus[0].busy, 100u + 1 + 30 + 1 + 2 + 3);
    EXPECT_EQ(cpus[0].total, cpus[0].busy + 500 + 4);
    EXPECT_EQ(cpus[1].cpu, 12);
    EXPECT_EQ(cpus[1].busy, 10u);
    EXPECT_EQ(cpus[1].total, 100u);
    EXPECT_EQ(cpus[2].cpu, 4);
    EXPECT_EQ(cpus[2].busy, 1u + 2 + 3 + 6 + 7 + 8);
    EXPECT_TRUE(parse_cpu_ticks("").empty());
}

struct OutsideCase {
    std::vector<CpuTicks> later;
    std::vector<bool> usable;
    double expected;
};

TEST(CpuAvailability, only_busy_time_outside_the_usable_cpus_is_counted) {
    const std::vector<CpuTicks> earlier = {{0, 100, 1000}, {1, 100, 1000}, {2, 100, 1000}, {3, 500, 1000}};
    const std::vector<OutsideCase> cases = {
        // CPUs 2 and 3 outside: 2 fully busy, 3 half busy over the window
        {{{0, 200, 1100}, {1, 200, 1100}, {2, 200, 1100}, {3, 550, 1100}}, {true, true}, 1.5},
        // every CPU usable: nothing outside
        {{{0, 200, 1100}, {1, 200, 1100}, {2, 200, 1100}, {3, 550, 1100}}, {true, true, true, true}, 0.0},
        // a CPU past the mask's end is outside; a CPU only in the later reading, or whose counts went
        // backwards or did not move, counts as idle
        {{{2, 100, 1000}, {3, 400, 900}, {7, 50, 60}, {1, 150, 1100}}, {true}, 0.5},
        // more busy ticks than ticks: one CPU at most
        {{{3, 800, 1100}}, {true, true, true}, 1.0},
    };
    for (const OutsideCase& c : cases) {
        EXPECT_DOUBLE_EQ(busy_cpus_outside(earlier, c.later, c.usable), c.expected);
    }
}

TEST(CpuAvailability, threads_busy_outside_the_usable_cpus_do_not_compete_for_them) {
    const std::vector<std::vector<double>> cases = {
        // others, CPUs busy outside, others on the usable CPUs
        {6, 0.0, 6}, {6, 4.0, 2},  {6, 3.9, 3},  // whole CPUs only
        {2, 5.0, 0},                             // never below 0
        {0, 0.0, 0}, {3, -1.0, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(others_on_usable_cpus(static_cast<int32_t>(c[0]), c[1]), static_cast<int32_t>(c[2]))
            << c[0] << " others, " << c[1] << " busy outside";
    }
}

}  // namespace
}  // namespace engine::runtime
