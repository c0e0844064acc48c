#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace engine::runtime
