// Voice material into FlowLM cache states: stored voice layers into a TransformerKVCacheState that fits
// the model's configuration, the empty prefix a cloned voice's prompt starts from, and zero padding of
// clone audio to whole latent frames. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/modules/transformer_kv_cache.h"
#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/voice_state_files.h"

namespace engine::models::pocket_tts {

// Keeps each layer's first `offset` steps. Throws "PocketTTS voice assets do not contain FlowLM cache
// layers", "PocketTTS voice assets layer count does not match FlowLM configuration", "PocketTTS voice
// cache offsets are inconsistent across layers", "PocketTTS voice cache offset must be within
// cached_steps", "PocketTTS voice cache tensor sizes do not match cached_steps * num_heads * head_dim".
modules::TransformerKVCacheState import_voice_state_layers(const FlowLMConfig& config,
                                                           const std::vector<VoiceStateLayer>& layers);

modules::TransformerKVCacheState make_empty_voice_state(const FlowLMConfig& config);

// The samples followed by zeros up to a multiple of `multiple`. Throws "audio sample padding multiple
// must be positive".
std::vector<float> pad_audio_to_multiple(const std::vector<float>& samples, int64_t multiple);

}  // namespace engine::models::pocket_tts
