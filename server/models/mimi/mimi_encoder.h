// The Mimi encoder for voice-cloning reference audio: SEANet convolution stack, encoder transformer,
// downsampling and the speaker projection, over the whole recording in one graph, giving one vector
// of flow_d_model values per 1920 input samples (12.5 frames per second at 24 kHz).
//
// Stateless: every call builds, runs and frees its own graph. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/task_vocabulary.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi {

// The model's encoder configuration (defaults are the published model's).
struct MimiEncoderConfig {
    int64_t n_filters = 64;   // channels after the first convolution
    int64_t dimension = 512;  // D: channels of the last stages and the transformer width
    int64_t num_layers = 2;   // transformer layers
    int64_t num_heads = 8;
    int64_t dim_feedforward = 2048;
    int64_t context = 250;        // W: attention window in frames
    int64_t inner_dim = 32;       // output channels of the downsampling
    int64_t flow_d_model = 1024;  // output size of the speaker projection
};

struct EncodedAudioPrompt {
    std::vector<float> latents;  // frames x flow_d_model, frame-major
    int64_t frames = 0;
};

// samples: mono at the model's rate, padded by the caller to a whole number of 1920-sample frames.
// speaker_proj: [flow_d_model, inner_dim]. Fills result only on success. Throws "Failed to initialize
// ggml context", "mimi_encoder.encode_audio_prompt graph allocation failed",
// "mimi_encoder.encode_audio_prompt compute failed: <status>", "Tensor dimensions must be positive"
// for an empty recording, an out-of-range error for missing transformer layers and the modules' errors.
void encode_audio_prompt(EncodedAudioPrompt& result, const runtime::SessionBackend& backend, runtime::BackendKind kind,
                         const MimiEncoderConfig& config, const MimiEncoderWeights& weights,
                         const modules::LogicalTensor& speaker_proj, const std::vector<float>& samples,
                         uint64_t context_bytes);

// The longest recording encode_audio_prompt takes, in samples at the model's rate: its transformer attends
// over the whole recording at once, so the limit follows from the head count.
int64_t max_encoder_samples(int64_t num_heads);

// Zeros appended up to a whole multiple of `multiple` samples; an empty recording stays empty.
// Throws "audio sample padding multiple must be positive" for a multiple below 1.
std::vector<float> pad_audio_samples(std::vector<float> samples, int64_t multiple);

}  // namespace engine::models::mimi
