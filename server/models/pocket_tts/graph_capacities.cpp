/*
 * Rounds the sizes a chunk needs up to graph capacities, so that nearby sizes land on the same
 * one. Each adapter bundles a configured minimum, a rounding rule and the capacity currently held,
 * and the shared policy combines them according to the capacity mode. Off the CPU the rounding is
 * just the larger of request and minimum.
 */
#include "models/pocket_tts/graph_capacities.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace engine::models::pocket_tts {
namespace {

constexpr int64_t kMinimumCpuPromptCapacity = 32;
constexpr int64_t kMinimumCpuGenerationCapacity = 160;
constexpr int64_t kGenerationCapacityStep = 16;

// Options below 2 become 1, which has no effect as a minimum because the rounding functions refuse
// requests below 1.
int64_t adapter_minimum(int64_t option) {
    return option >= 2 ? option : 1;
}

// A capacity below 1 means nothing is held and becomes an empty list.
std::vector<int64_t> held_list(int64_t held) {
    return held >= 1 ? std::vector<int64_t>{held} : std::vector<int64_t>{};
}

int64_t round_prompt(int64_t request, int64_t minimum, bool cpu) {
    if (request < 1) {
        throw std::runtime_error("PocketTTS prompt graph capacity request size must be positive");
    }
    if (!cpu) {
        return std::max(request, minimum);
    }
    // The configured minimum is rounded up too: a request of 33 gives 64, and a minimum of 100
    // raises it to 128.
    const int64_t x = std::max({request, kMinimumCpuPromptCapacity, minimum});
    int64_t power = kMinimumCpuPromptCapacity;
    while (power < x) {
        // The largest power reached is 2^62; doubling that would overflow int64_t.
        if (power > (int64_t{1} << 61)) {
            throw std::runtime_error("PocketTTS capacity value is too large to round to power of two");
        }
        power *= 2;
    }
    return power;
}

int64_t round_generation(int64_t request, int64_t minimum, bool cpu) {
    if (request < 1) {
        throw std::runtime_error("PocketTTS generation graph capacity request size must be positive");
    }
    if (!cpu) {
        return std::max(request, minimum);
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Adds half of the request as headroom, saturating where the sum would overflow. A request of
    // 100 gives 150, raised to 160; one of 200 gives 300, rounded up below to 304.
    int64_t y = request > kMax - request / 2 ? kMax : request + request / 2;
    y = std::max(y, kMinimumCpuGenerationCapacity);
    const int64_t x = std::max(y, minimum);
    const int64_t remainder = x % kGenerationCapacityStep;
    if (remainder == 0) {
        return x;
    }
    // A saturated value ends here: the int64_t maximum leaves a remainder of 15, and adding the
    // missing 1 would overflow.
    if (x > kMax - (kGenerationCapacityStep - remainder)) {
        throw std::runtime_error("PocketTTS capacity value is too large to round");
    }
    return x + (kGenerationCapacityStep - remainder);
}

}  // namespace

// The callbacks capture their values by copy, so the adapter stays usable after this function
// returns. The held capacity is a snapshot taken when the adapter is made.
runtime::MappedGraphCapacityAdapter make_prompt_capacity_adapter(int64_t option, bool cpu, int64_t held) {
    const int64_t minimum = adapter_minimum(option);
    return runtime::MappedGraphCapacityAdapter(
        minimum, minimum, [minimum, cpu](int64_t request) { return round_prompt(request, minimum, cpu); },
        [held] { return held_list(held); },
        [](int64_t) { throw std::runtime_error("PocketTTS prompt graph capacity cannot be prepared independently"); });
}

runtime::MappedGraphCapacityAdapter make_generation_capacity_adapter(int64_t option, bool cpu, int64_t held) {
    const int64_t minimum = adapter_minimum(option);
    return runtime::MappedGraphCapacityAdapter(
        minimum, minimum, [minimum, cpu](int64_t request) { return round_generation(request, minimum, cpu); },
        [held] { return held_list(held); },
        [](int64_t) {
            throw std::runtime_error("PocketTTS generation graph capacity cannot be prepared independently");
        });
}

// Resolves the two capacities independently, each against what the model holds at the time of the
// call, so adapters are built anew for every chunk.
ResolvedCapacities resolve_capacities(const PocketTTSSessionOptions& options, bool cpu, const AcousticModel& model,
                                      int64_t prompt_length, int64_t steps) {
    ResolvedCapacities resolved;
    resolved.prompt = runtime::resolve_graph_capacity(
        options.capacity_mode,
        make_prompt_capacity_adapter(options.prompt_graph_capacity, cpu, model.prepared_prompt_capacity()),
        prompt_length);
    const int64_t generation = runtime::resolve_graph_capacity(
        options.capacity_mode,
        make_generation_capacity_adapter(options.generation_graph_capacity, cpu, model.prepared_max_steps_capacity()),
        steps);
    // Checked before the cast, which would otherwise change the value silently.
    if (generation > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("PocketTTS generation graph capacity exceeds int range");
    }
    resolved.generation = static_cast<int32_t>(generation);
    return resolved;
}

}  // namespace engine::models::pocket_tts
