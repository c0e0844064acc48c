/*
 * Fits voice material to the model's cache layout. Stored layers are checked against the
 * configuration and against each other, then trimmed to their valid steps; a cloned voice starts
 * from a state with one blank layer per model layer, and its audio is zero-padded to a whole
 * number of steps. The results are new objects, and the inputs stay unchanged.
 */
#include "models/pocket_tts/voice_state_import.h"

#include <optional>
#include <stdexcept>

#include "engine/core/checked_size.h"

namespace engine::models::pocket_tts {

modules::TransformerKVCacheState import_voice_state_layers(const FlowLMConfig& config,
                                                           const std::vector<VoiceStateLayer>& layers) {
    if (layers.empty()) {
        throw std::runtime_error("PocketTTS voice assets do not contain FlowLM cache layers");
    }
    if (static_cast<int64_t>(layers.size()) != config.num_layers) {
        throw std::runtime_error("PocketTTS voice assets layer count does not match FlowLM configuration");
    }
    // Floats per cached step, equal to heads x (hidden_size / heads) with the division rounded
    // down: 1024 with 16 heads gives 1024, and 1000 with 16 heads gives 992.
    const int64_t row_size = config.hidden_size - config.hidden_size % config.num_heads;
    modules::TransformerKVCacheState state;
    state.offset = layers.front().offset;
    state.layers.reserve(layers.size());
    for (const VoiceStateLayer& layer : layers) {
        // The state has a single offset for all layers, taken from the first.
        if (layer.offset != state.offset) {
            throw std::runtime_error("PocketTTS voice cache offsets are inconsistent across layers");
        }
        // Bounds the trimming below: with the size check that follows, begin() + valid cannot pass
        // the end of either vector.
        if (layer.offset < 0 || layer.offset > layer.cached_steps) {
            throw std::runtime_error("PocketTTS voice cache offset must be within cached_steps");
        }
        const std::optional<int64_t> expected = core::checked_element_count({layer.cached_steps, row_size});
        if (!expected || layer.keys.size() != static_cast<size_t>(*expected) ||
            layer.values.size() != static_cast<size_t>(*expected)) {
            throw std::runtime_error("PocketTTS voice cache tensor sizes do not match cached_steps * num_heads * head_dim");
        }
        // Steps are stored one after another, so the valid prefix is one contiguous run from the
        // front.
        const auto valid = static_cast<std::ptrdiff_t>(layer.offset * row_size);
        modules::TransformerKVCacheLayerState imported;
        imported.valid_steps = layer.offset;
        imported.keys.assign(layer.keys.begin(), layer.keys.begin() + valid);
        imported.values.assign(layer.values.begin(), layer.values.begin() + valid);
        state.layers.push_back(std::move(imported));
    }
    return state;
}

modules::TransformerKVCacheState make_empty_voice_state(const FlowLMConfig& config) {
    modules::TransformerKVCacheState state;
    state.layers.resize(static_cast<size_t>(config.num_layers));
    return state;
}

std::vector<float> pad_audio_to_multiple(const std::vector<float>& samples, int64_t multiple) {
    if (multiple < 1) {
        throw std::runtime_error("audio sample padding multiple must be positive");
    }
    const auto step = static_cast<size_t>(multiple);
    std::vector<float> padded(samples);
    // Rounds the length up: 2500 samples with a multiple of 1920 become 3840. An exact multiple
    // keeps its length, and empty input stays empty.
    padded.resize((samples.size() + step - 1) / step * step, 0.0f);
    return padded;
}

}  // namespace engine::models::pocket_tts
