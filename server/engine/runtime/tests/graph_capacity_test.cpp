/*
 * Checks how resolve_graph_capacity turns a request size into a capacity under the different
 * modes, and how a mode is read from session options. The resolution tests feed it a
 * MappedGraphCapacityAdapter made of plain numbers and lambdas, so no graph is built. Errors are
 * mostly compared by their exact text, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/graph_capacity.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

// Rounds up to a multiple of 64, so that results show whether the adapter's rule was used.
MappedGraphCapacityAdapter adapter_with(std::vector<int64_t> prepared, int64_t fixed = 64) {
    // The added 1000 tells a rounded result from a prepared or fixed one: 129 rounds to 192 and
    // gives 1192. The last callback throws, so a case that expects a number fails if resolving it
    // gets there.
    return MappedGraphCapacityAdapter(
        fixed, fixed, [](int64_t request) { return (request + 63) / 64 * 64 + 1000; }, [prepared] { return prepared; },
        [](int64_t) { throw std::runtime_error("cannot prepare ahead"); });
}

std::string error_of(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter, int64_t request) {
    return engine::testing::thrown_message([&] { resolve_graph_capacity(mode, adapter, request); });
}

struct ResolutionCase {
    GraphCapacityMode mode;
    std::vector<int64_t> prepared;
    int64_t request;
    int64_t expected;
};

TEST(GraphCapacity, modes_reuse_or_round_as_specified) {
    using M = GraphCapacityMode;
    // A prepared capacity that fits is reused before anything is rounded, whatever the order of
    // the list: from {128, 64, 64}, 100 takes 128 and 64 takes 64. With double_, 200 reuses 256,
    // where round(400) would give 1448.
    const std::vector<ResolutionCase> cases = {
        {M::fixed, {}, 64, 64},
        {M::tiered, {128, 64, 64}, 100, 128},
        {M::tiered, {128, 64, 64}, 64, 64},
        {M::tiered, {128, 64, 64}, 129, 1192},  // round(129)
        {M::grow, {64, 256}, 100, 256},
        {M::grow, {64, 256}, 300, 1320},  // round(300)
        {M::double_, {}, 100, 1256},      // round(200)
        {M::double_, {64, 256}, 200, 256},
    };
    for (const ResolutionCase& c : cases) {
        const auto adapter = adapter_with(c.prepared);
        EXPECT_EQ(resolve_graph_capacity(c.mode, adapter, c.request), c.expected)
            << "mode " << static_cast<int>(c.mode) << " request " << c.request;
    }
}

TEST(GraphCapacity, invalid_requests_and_capacities_are_refused) {
    using M = GraphCapacityMode;
    const auto adapter = adapter_with({});
    // The size is checked before the mode, so even unsupported reports the size.
    for (M mode : {M::fixed, M::tiered, M::grow, M::double_, M::unsupported}) {
        EXPECT_EQ(error_of(mode, adapter, 0), "graph capacity request size must be positive");
    }
    EXPECT_EQ(error_of(M::fixed, adapter_with({}, 0), 1), "fixed graph capacity must be positive");
    EXPECT_EQ(error_of(M::fixed, adapter_with({}, 64), 65), "request exceeds fixed graph capacity");
    // Twice 2^62 is 2^63, one more than int64_t can hold.
    EXPECT_EQ(error_of(M::double_, adapter, int64_t{1} << 62), "graph capacity request size is too large to double");
    EXPECT_EQ(error_of(M::unsupported, adapter, 5), "graph capacity mode is unsupported");
    EXPECT_EQ(error_of(static_cast<M>(9), adapter, 5), "unknown graph capacity mode");
}

TEST(GraphCapacity, empty_callbacks_raise_bad_function_call) {
    MappedGraphCapacityAdapter adapter(8, 8, nullptr, nullptr, nullptr);
    // The adapter is built outside EXPECT_THROW and 1 fits in 8, so the exception has to come from
    // resolving.
    EXPECT_THROW(resolve_graph_capacity(GraphCapacityMode::fixed, adapter, 1), std::bad_function_call);
}

TEST(GraphCapacity, mode_option_takes_the_first_non_empty_name_exactly) {
    SessionOptions options;
    options.values = {{"offline_graph_capacity_mode", ""}, {"graph_capacity_mode", "grow"}};
    EXPECT_EQ(graph_capacity_mode_option(options, GraphCapacityMode::tiered,
                                         {"offline_graph_capacity_mode", "graph_capacity_mode"}),
              GraphCapacityMode::grow);
    EXPECT_EQ(graph_capacity_mode_option(SessionOptions{}, GraphCapacityMode::double_, {"graph_capacity_mode"}),
              GraphCapacityMode::double_);
    // Names are case-sensitive, and an unknown one raises an error instead of giving the default.
    options.values["graph_capacity_mode"] = "Tiered";
    try {
        graph_capacity_mode_option(options, GraphCapacityMode::tiered, {"graph_capacity_mode"});
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unsupported graph capacity mode: Tiered");
    }
}

}  // namespace
}  // namespace engine::runtime
