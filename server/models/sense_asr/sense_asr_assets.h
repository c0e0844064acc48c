// The host-side, read-only picture of one SenseVoice-Small model: its asset registry, the
// configuration read from the weights file's GGUF metadata (checked against the published
// architecture) and the open tensor source of the weights. Built once per model load and shared,
// immutable, by the loaded model and all of its sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/asset_registry.h"
#include "engine/assets/tensor_source.h"
#include "models/sense_asr/sense_asr_constants.h"

namespace engine::community_models::sense_asr {

// Fixed settings of the filterbank front end; none comes from the model file.
struct SenseVoiceFrontendConfig {
    int32_t sample_rate = 16000;  // Hz
    int64_t num_mels = 80;
    int64_t frame_length_ms = 25;
    int64_t frame_shift_ms = 10;
    int64_t lfr_m = 7;
    int64_t lfr_n = 6;
    float preemphasis = 0.97f;
    float low_freq = 20.0f;     // Hz
    float high_freq = 8000.0f;  // Hz
};

struct SenseVoiceEncoderConfig {
    int64_t input_size = kInputSize;
    int64_t output_size = kOutputSize;
    int64_t attention_heads = kAttentionHeads;
    int64_t linear_units = kLinearUnits;
    int64_t num_blocks = kNumBlocks;
    int64_t tp_blocks = kTpBlocks;
    int64_t kernel_size = kKernelSize;
    int64_t vocab_size = kVocabSize;
    int64_t blank_id = kBlankId;
    int64_t positional_capacity = kPositionalCapacity;
};

struct SenseAsrConfig {
    std::string architecture{kDefaultArchitecture};
    std::vector<std::string> vocab;  // empty or exactly vocab_size pieces, indexed by token id
    SenseVoiceFrontendConfig frontend;
    SenseVoiceEncoderConfig encoder;
    std::vector<int32_t> query_tokens{0, 1, 2, 14};  // rows of embed.weight put before the frames
};

struct SenseAsrAssets {
    assets::AssetRegistry registry{std::filesystem::path()};
    SenseAsrConfig config;
    std::shared_ptr<assets::TensorSource> weights;  // resource "weights"; never null once built
};

// load_model_assets(model_path, "sense_asr"), then build_sense_asr_assets. Failures are exceptions.
// A model to load must also carry its vocabulary: without one every transcript would be empty, so it is
// refused ("SenseVoice-Small GGUF has no vocabulary (sv.vocab)"); the build alone accepts its absence.
std::shared_ptr<const SenseAsrAssets> load_sense_asr_assets(const std::filesystem::path& model_path);

// Reads the configuration from the GGUF metadata of the "weights" resource, checks it against the
// published architecture and checks that the first tensor of every part is present.
std::shared_ptr<const SenseAsrAssets> build_sense_asr_assets(assets::AssetRegistry registry);

}  // namespace engine::community_models::sense_asr
