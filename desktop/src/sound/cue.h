// The two short tones of dictation: a rising sweep when recording begins and a falling one when it ends.
// A cue is synthesised and played on a detached thread of its own, so the caller is never delayed and never
// sees a failure; two cues close together play at the same time on separate streams.
#pragma once

#include <cstdint>
#include <vector>

namespace halvane::sound {

struct Cue {
    float start_hz;
    float end_hz;
    std::uint32_t duration_ms;
};

inline constexpr Cue START_CUE{740.0f, 1046.0f, 120};
inline constexpr Cue STOP_CUE{784.0f, 440.0f, 130};

// The cue's mono samples at `rate_hz`, full scale +-1 (peak 0.22), with an 8 ms fade at both ends (at most
// half the cue, at least one sample). Empty when the duration gives no sample.
std::vector<float> synthesize_cue(const Cue& cue, std::uint32_t rate_hz);

// Plays `cue` on the default output on a new detached thread and returns at once.
void start_cue(const Cue& cue);

}  // namespace halvane::sound
