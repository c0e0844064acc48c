// The MarbleNet front end on the CPU: mono audio at the model's rate, a centred zero-padded STFT with
// the checkpoint's window, the checkpoint's mel filterbank on the power spectrum, a guarded natural
// logarithm and zero frames up to a multiple of pad_to. No dither, pre-emphasis or normalisation.
#pragma once

#include <vector>

#include "engine/runtime/task_records.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {

// Frame-major log-mel values: the n_mels values of frame 0, then frame 1, ...; frames = size / n_mels.
// Throws "waveform is empty", "unexpected window size in checkpoint", "unexpected mel filterbank size in
// checkpoint", "expected single-batch audio feature tensor" and the audio conversion's messages.
std::vector<float> extract_marblenet_features(const MarbleNetWeights& weights, const runtime::AudioBuffer& audio);

}  // namespace engine::models::marblenet_vad
