// Short sounds on the default PulseAudio output: one blocking call per sound, on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

namespace halvane {

// Plays mono float samples (full scale +-1) at `rate_hz` and returns once they have been played. Without a
// reachable output it returns at once; stream errors are written as "[halvane] cue output error: {e}".
void play_mono_f32(const std::vector<float>& samples, std::uint32_t rate_hz);

}  // namespace halvane
