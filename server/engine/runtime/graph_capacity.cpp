// Graph capacity modes and their resolution.
#include "engine/runtime/graph_capacity.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace engine::runtime {
namespace {

// Doubling a larger request would overflow a signed 64-bit capacity.
constexpr int64_t kLargestDoublableRequest = (int64_t{1} << 62) - 1;

}  // namespace

// Picks the capacity a length-dependent graph should have for a request. An option string is
// parsed into a mode, and resolve_graph_capacity combines that mode with what the adapter reports:
// its fixed capacity, the capacities already built, and its rounding rule. The result is only a
// number; building the graph is left to the caller. The adapter here forwards to stored callbacks
// and keeps no list of its own.
MappedGraphCapacityAdapter::MappedGraphCapacityAdapter(int64_t configured_capacity, int64_t fixed_capacity,
                                                       std::function<int64_t(int64_t)> round,
                                                       std::function<std::vector<int64_t>()> prepared,
                                                       std::function<void(int64_t)> prepare)
    : configured_capacity_(configured_capacity),
      fixed_capacity_(fixed_capacity),
      round_(std::move(round)),
      prepared_(std::move(prepared)),
      prepare_(std::move(prepare)) {}

GraphCapacityMode parse_graph_capacity_mode(std::string_view text) {
    if (text == "fixed") return GraphCapacityMode::fixed;
    if (text == "tiered") return GraphCapacityMode::tiered;
    if (text == "grow") return GraphCapacityMode::grow;
    if (text == "double") return GraphCapacityMode::double_;
    if (text == "unsupported") return GraphCapacityMode::unsupported;
    throw std::runtime_error("unsupported graph capacity mode: " + std::string(text));
}

// Names are tried in the order given, so earlier ones win. A present but empty value is passed
// over, while a non-empty value that is no mode throws instead of trying the next name.
GraphCapacityMode graph_capacity_mode_option(const SessionOptions& options, GraphCapacityMode fallback,
                                             std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        const auto found = options.values.find(std::string(name));
        if (found != options.values.end() && !found->second.empty()) return parse_graph_capacity_mode(found->second);
    }
    return fallback;
}

int64_t resolve_graph_capacity(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter, int64_t request) {
    if (request < 1) throw std::runtime_error("graph capacity request size must be positive");

    std::vector<int64_t> prepared = adapter.prepared_capacities();
    std::sort(prepared.begin(), prepared.end());
    // Sorted and without duplicates, the list allows the binary search below and has its largest
    // capacity at the back.
    prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
    const bool largest_holds = !prepared.empty() && prepared.back() >= request;

    switch (mode) {
        case GraphCapacityMode::fixed: {
            const int64_t capacity = adapter.fixed_capacity();
            if (capacity < 1) throw std::runtime_error("fixed graph capacity must be positive");
            if (capacity < request) throw std::runtime_error("request exceeds fixed graph capacity");
            return capacity;
        }
        case GraphCapacityMode::tiered: {
            // The smallest graph that fits: with 256, 512 and 1024 prepared, a request of 300
            // gives 512, where grow and double give 1024. A request of 2000 goes to the rounding
            // rule.
            const auto fitting = std::lower_bound(prepared.begin(), prepared.end(), request);
            return fitting != prepared.end() ? *fitting : adapter.round_capacity(request);
        }
        case GraphCapacityMode::grow:
            return largest_holds ? prepared.back() : adapter.round_capacity(request);
        case GraphCapacityMode::double_:
            if (largest_holds) return prepared.back();
            if (request > kLargestDoublableRequest) {
                throw std::runtime_error("graph capacity request size is too large to double");
            }
            // Doubling comes before rounding, so a request of 300 that no graph holds asks for at
            // least 600 units of room, leaving space for longer requests later.
            return adapter.round_capacity(2 * request);
        case GraphCapacityMode::unsupported:
            throw std::runtime_error("graph capacity mode is unsupported");
    }
    throw std::runtime_error("unknown graph capacity mode");
}

}  // namespace engine::runtime
