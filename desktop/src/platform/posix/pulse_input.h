// The recorder's audio input on PulseAudio (also served by PipeWire through pipewire-pulse): the server's
// default source, its channel count and rate, and a capture stream read in 10 ms blocks of signed 16-bit
// samples on a thread of its own.
#pragma once

#include <memory>

#include "platform/posix/audio_input.h"

namespace halvane {

std::unique_ptr<AudioInput> make_pulse_input();

}  // namespace halvane
