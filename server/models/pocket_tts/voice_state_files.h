// Voice-state files: safetensors files holding, per FlowLM layer, the attention keys and values of a
// voice prefix ("transformer.layers.<i>.self_attn/cache", F32 [2, 1, T, H, D]: keys then values) and the
// number of valid prefix steps ("<module>/offset", I64 [1]; read also from the first dimension of a
// "<module>/current_end" tensor). Preset voices live beside the model as embeddings/<name>.safetensors.
//
// Plain file access on the calling thread; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/modules/transformer_kv_cache.h"
#include "models/pocket_tts/voice_source.h"

namespace engine::models::pocket_tts {

struct VoiceStateLayer {
    int64_t num_heads = 0;
    int64_t head_dim = 0;
    int64_t cached_steps = 0;  // T
    int64_t offset = 0;        // valid prefix steps
    std::vector<float> keys;   // T x H x D, step-major
    std::vector<float> values;
};

// Layers in ascending index. Throws the tensor checks' messages ("Voice state offset tensor must be an
// I64 scalar: ", "Voice state cache tensor must be F32: ", ... each followed by the tensor name),
// "No transformer voice cache layers found in <path>", "Incomplete voice state cache layer in <path>",
// the safetensors reader's messages, and, as a runtime::RequestRefusal, "Voice state layer number is out
// of range: <tensor>" for a layer number beyond int64.
std::vector<VoiceStateLayer> read_voice_state_file(const std::filesystem::path& path);

// Writes every layer's first `state.offset` steps. Throws "PocketTTS voice state export requires cache
// layers", "PocketTTS voice state export received invalid cache shape", "PocketTTS voice state export
// requires aligned layer offsets", "PocketTTS voice state export cache is smaller than its offset";
// nothing is written then. An offset of 0 is refused with "PocketTTS voice state export requires at
// least one cached step": such a file could not be read back.
void write_voice_state_file(const std::filesystem::path& path, const modules::TransformerKVCacheState& state,
                            int64_t num_heads, int64_t head_dim);

// The layers of a preset or embedding-file voice. Throws "PocketTTS preset voice conditioning requires a
// voice state asset path", "Clone audio does not load precomputed voice state assets", and, as a
// runtime::RequestRefusal, "PocketTTS preset voice not found: <name>" when the preset's file is missing.
std::vector<VoiceStateLayer> load_voice_state_asset(const PocketTTSVoiceSource& source);

}  // namespace engine::models::pocket_tts
