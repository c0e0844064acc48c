// Choosing the capacity of a length-dependent graph. A runtime builds a graph for a capacity (an
// upper bound on, say, prompt tokens or frames) and reuses it for every request that fits; the
// mode decides when a new, larger graph is built and how large it is.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::runtime {

enum class GraphCapacityMode : int32_t { fixed = 0, tiered = 1, grow = 2, double_ = 3, unsupported = 4 };

// What a runtime exposes about its graphs of one kind.
class IGraphCapacityAdapter {
public:
    virtual ~IGraphCapacityAdapter() = default;
    virtual int64_t configured_capacity() const = 0;
    virtual int64_t fixed_capacity() const = 0;
    // The runtime's rule for a new capacity that holds `request`.
    virtual int64_t round_capacity(int64_t request) const = 0;
    // Capacities for which a graph already exists, in any order, duplicates allowed.
    virtual std::vector<int64_t> prepared_capacities() const = 0;
    virtual void prepare_capacity(int64_t capacity) = 0;
};

// An adapter made of plain values and callbacks. An empty callback throws std::bad_function_call.
class MappedGraphCapacityAdapter final : public IGraphCapacityAdapter {
public:
    MappedGraphCapacityAdapter(int64_t configured_capacity, int64_t fixed_capacity,
                               std::function<int64_t(int64_t)> round, std::function<std::vector<int64_t>()> prepared,
                               std::function<void(int64_t)> prepare);

    int64_t configured_capacity() const override { return configured_capacity_; }
    int64_t fixed_capacity() const override { return fixed_capacity_; }
    int64_t round_capacity(int64_t request) const override { return round_(request); }
    std::vector<int64_t> prepared_capacities() const override { return prepared_(); }
    void prepare_capacity(int64_t capacity) override { prepare_(capacity); }

private:
    int64_t configured_capacity_;
    int64_t fixed_capacity_;
    std::function<int64_t(int64_t)> round_;
    std::function<std::vector<int64_t>()> prepared_;
    std::function<void(int64_t)> prepare_;
};

// "fixed", "tiered", "grow", "double" or "unsupported", exactly; anything else throws
// "unsupported graph capacity mode: " + text.
GraphCapacityMode parse_graph_capacity_mode(std::string_view text);

// The mode named by the first listed option that is present and non-empty, else `fallback`.
GraphCapacityMode graph_capacity_mode_option(const SessionOptions& options, GraphCapacityMode fallback,
                                             std::initializer_list<std::string_view> names);

// The capacity to build or reuse for a request of `request` units (at least 1). Asks the adapter
// for its prepared list on every call; never calls configured_capacity or prepare_capacity.
int64_t resolve_graph_capacity(GraphCapacityMode mode, const IGraphCapacityAdapter& adapter, int64_t request);

}  // namespace engine::runtime
