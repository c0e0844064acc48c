// Voices into FlowLM cache states. Presets and voice-state files are read and converted; reference
// audio is padded to whole latent frames, encoded by the Mimi encoder into conditioning rows (after the
// learned begin-of-voice row when the package asks for it) and run as a FlowLM prompt from an empty cache.
// And the session's small least-recently-used cache of voice states keyed by their source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/modules/transformer_kv_cache.h"
#include "engine/runtime/compute_backend.h"
#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/pocket_tts_backend_weights.h"
#include "models/pocket_tts/voice_source.h"

namespace engine::models::pocket_tts {

struct PreparedVoice {
    PocketTTSVoiceSource source;
    modules::TransformerKVCacheState state;
};

struct VoiceContextSizes {
    uint64_t mimi_encoder_graph_bytes = 512ull << 20;
    uint64_t flow_weights_view_bytes = 256ull << 20;
    uint64_t flow_step_graph_bytes = 256ull << 20;
};

class VoiceConditioner {
public:
    explicit VoiceConditioner(const FlowLMConfig& config) : config_(config) {}

    // Throws the voice-state file and import messages, "flow_lm.bos_before_voice is required when
    // insert_bos_before_voice is enabled", "flow_lm.bos_before_voice must have shape [1, 1, flow_dim]",
    // "audio sample padding multiple must be positive" and the audio, encoder and FlowLM messages. Writes
    // "pocket_tts.voice.prepare_ms", "pocket_tts.voice.source" and, for a clone, "pocket_tts.voice.prompt_frames".
    PreparedVoice prepare(const PocketTTSVoiceSource& source, const PocketTTSAssets& assets,
                          const PocketTTSBackendWeights& weights, const runtime::SessionBackend& backend,
                          const VoiceContextSizes& contexts) const;

private:
    FlowLMConfig config_;
};

// The cache key of a voice source: "preset:<name>", "embedding:<path>", "clone:<path>:truncate|full" or
// "clone-buffer:<rate>:<channels>:<samples>:<hash>:truncate|full".
std::string voice_state_cache_key(const PocketTTSVoiceSource& source);
// FNV-1a 64 over the samples' bytes from the start value 0x14650fb0739d0383.
uint64_t voice_audio_hash(const std::vector<float>& samples);

class VoiceStateCache {
public:
    explicit VoiceStateCache(int64_t slots) : slots_(slots) {}

    // A copy of the cached state, or `build`'s result (stored first). Writes the four cache trace lines.
    template <typename Build>
    modules::TransformerKVCacheState get(const std::string& key, Build&& build) {
        if (const modules::TransformerKVCacheState* hit = find(key)) {
            trace(true, false);
            return *hit;
        }
        const bool evicting = slots_ != 0 && static_cast<int64_t>(entries_.size()) >= slots_;
        modules::TransformerKVCacheState state = build();
        store(key, state);
        trace(false, evicting);
        return state;
    }

    int64_t slots() const { return slots_; }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string key;
        modules::TransformerKVCacheState state;
        uint64_t last_use = 0;
    };

    const modules::TransformerKVCacheState* find(const std::string& key);
    void store(const std::string& key, modules::TransformerKVCacheState state);
    void trace(bool hit, bool evicted) const;

    int64_t slots_;
    uint64_t use_counter_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace engine::models::pocket_tts
