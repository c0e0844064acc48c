// Graph capacities of the FlowLM step runtime per text chunk: a prompt capacity (prompt rows) and a
// generation capacity (steps), chosen by the engine's capacity policy through two adapters whose rounding
// suits PocketTTS (on a CPU: prompts in powers of two from 32, generation by half again in steps of 16
// from 160), so that later chunks of similar size reuse the step runtime already built.
#pragma once

#include <cstdint>

#include "engine/runtime/graph_capacity.h"
#include "models/pocket_tts/acoustic_model.h"
#include "models/pocket_tts/pocket_tts_options.h"

namespace engine::models::pocket_tts {

struct ResolvedCapacities {
    int64_t prompt = 0;
    int32_t generation = 0;
};

// The adapters. `option` is the capacity option (0 when absent); `held` the capacity of the runtime the
// acoustic model holds (0 when none). Their prepare callbacks throw: capacities are prepared only by
// building the step runtime.
runtime::MappedGraphCapacityAdapter make_prompt_capacity_adapter(int64_t option, bool cpu, int64_t held);
runtime::MappedGraphCapacityAdapter make_generation_capacity_adapter(int64_t option, bool cpu, int64_t held);

// Throws the adapters' and the policy's messages, and "PocketTTS generation graph capacity exceeds int
// range".
ResolvedCapacities resolve_capacities(const PocketTTSSessionOptions& options, bool cpu, const AcousticModel& model,
                                      int64_t prompt_length, int64_t steps);

}  // namespace engine::models::pocket_tts
