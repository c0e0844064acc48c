/*
 * Turns a voice source into a FlowLM cache state and keeps recently used states. In
 * VoiceConditioner::prepare, presets and embeddings are loaded and converted, while a clone's
 * audio is resampled, checked, padded and encoded into rows that run as a prompt on an empty
 * state. voice_state_cache_key names a source for VoiceStateCache, whose get looks the key up and,
 * on a miss, builds, stores and traces. Even a hit changes the cache's use counter, and there is
 * no lock, so calls on one cache must not overlap.
 */
#include "models/pocket_tts/voice_conditioning.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/audio/mono_audio.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "models/mimi/mimi_encoder.h"
#include "models/pocket_tts/flow_lm_step_runtime.h"
#include "models/pocket_tts/voice_state_files.h"
#include "models/pocket_tts/voice_state_import.h"

namespace engine::models::pocket_tts {
namespace {

// Applies only when the source asks for truncation; the encoder's own capacity is a separate
// limit.
constexpr int64_t kMaxCloneSeconds = 30;
constexpr uint64_t kAudioHashStart = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

const char* source_label(VoiceSourceKind kind) {
    switch (kind) {
    case VoiceSourceKind::preset:
        return "named_preset";
    case VoiceSourceKind::embedding:
        return "prepared_embedding";
    case VoiceSourceKind::clone:
        return "clone_audio";
    }
    return "unknown";
}

// Reference audio the encoder can turn into a voice: some samples, all finite (a NaN would spread through
// every frame and speak as full-scale noise), and no longer than the encoder holds once padded to whole
// frames. Each fault is the request's.
void require_usable_reference(const std::vector<float>& samples, int32_t rate, int64_t max_samples) {
    if (samples.empty()) {
        throw runtime::RequestRefusal("PocketTTS reference audio has no samples");
    }
    if (!std::all_of(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); })) {
        throw runtime::RequestRefusal("PocketTTS reference audio holds samples that are not finite numbers");
    }
    if (static_cast<int64_t>(samples.size()) > max_samples) {
        // Integer arithmetic with one decimal, cut and not rounded: 61200 samples at 24000 Hz give
        // 2 whole seconds and 13200 * 10 / 24000 = 5, so "2.5 s".
        const auto seconds = [rate](int64_t count) {
            return std::to_string(count / rate) + "." + std::to_string(count % rate * 10 / rate) + " s";
        };
        throw runtime::RequestRefusal("PocketTTS reference audio of " + seconds(static_cast<int64_t>(samples.size())) +
                                      " is longer than the voice encoder holds (" + seconds(max_samples) +
                                      "); shorten it or set truncate_clone_audio to use its first " +
                                      std::to_string(kMaxCloneSeconds) + " s");
    }
}

// Conditioning rows of reference audio: the Mimi encoder's frames, after the learned begin-of-voice row
// when the package inserts one.
std::vector<float> clone_prompt_rows(const PocketTTSVoiceSource& source, const PocketTTSAssets& assets,
                                     const PocketTTSBackendWeights& weights, const runtime::SessionBackend& backend,
                                     int64_t hidden, uint64_t encoder_context_bytes) {
    const int32_t rate = assets.sample_rate;
    // The number of samples behind one latent frame, for example 24000 / 12.5 = 1920.
    const auto samples_per_frame =
        static_cast<int64_t>(std::round(static_cast<double>(rate) / static_cast<double>(assets.planning_frame_rate)));
    // A buffer in memory wins over a path. Both come out as mono at the model's rate, so the
    // sample limits below hold whatever the rate of the input.
    std::vector<float> samples = source.clone_audio ? audio::mono_audio_at_rate(*source.clone_audio, rate)
                                                    : audio::load_wav_mono_at_rate(source.clone_audio_path, rate);
    const auto max_samples = static_cast<size_t>(kMaxCloneSeconds * rate);
    // Cutting comes before the length check, so a long recording is refused only if it is still
    // too long after any truncation asked for.
    if (source.truncate_clone_audio && samples.size() > max_samples) {
        samples.resize(max_samples);
    }
    // The capacity is rounded down to whole frames so that the padding below cannot exceed it.
    // With room for 5000 samples and frames of 1920 the limit is 3840; 3841 samples would pad to
    // 5760.
    require_usable_reference(samples, rate,
                             mimi::max_encoder_samples(assets.mimi_num_heads) / samples_per_frame * samples_per_frame);
    samples = pad_audio_to_multiple(samples, samples_per_frame);

    mimi::MimiEncoderConfig config = make_mimi_encoder_config(assets);
    // The encoder's rows must be as wide as FlowLM's hidden size, since prepare divides by that
    // width to count them.
    config.flow_d_model = hidden;
    mimi::EncodedAudioPrompt encoded;
    mimi::encode_audio_prompt(encoded, backend, weights.kind, config, weights.mimi_encoder,
                              weights.flow_lm.speaker_proj, samples, encoder_context_bytes);

    if (!assets.insert_bos_before_voice) {
        return encoded.latents;
    }
    const std::optional<assets::HostTensor>& bos = weights.host_tensors.bos_before_voice;
    // A missing or misshapen row is a fault of the package, not of the request, hence
    // runtime_error and not RequestRefusal.
    if (!bos) {
        throw std::runtime_error("flow_lm.bos_before_voice is required when insert_bos_before_voice is enabled");
    }
    // Exactly one row of full width, so the encoded rows appended after it stay aligned.
    if (bos->shape != modules::TensorShape{1, 1, hidden}) {
        throw std::runtime_error("flow_lm.bos_before_voice must have shape [1, 1, flow_dim]");
    }
    // The learned row has to come first; N encoded frames give N + 1 rows.
    std::vector<float> rows = bos->values;
    rows.insert(rows.end(), encoded.latents.begin(), encoded.latents.end());
    return rows;
}

}  // namespace

PreparedVoice VoiceConditioner::prepare(const PocketTTSVoiceSource& source, const PocketTTSAssets& assets,
                                        const PocketTTSBackendWeights& weights, const runtime::SessionBackend& backend,
                                        const VoiceContextSizes& contexts) const {
    const auto start = std::chrono::steady_clock::now();
    // Stays 0 for presets and embeddings, which run no prompt, and so leaves out the prompt_frames
    // trace line.
    int64_t prompt_rows = 0;
    PreparedVoice prepared{source, {}};
    if (source.kind != VoiceSourceKind::clone) {
        prepared.state = import_voice_state_layers(config_, load_voice_state_asset(source));
    } else {
        const std::vector<float> rows = clone_prompt_rows(source, assets, weights, backend, config_.hidden_size,
                                                          contexts.mimi_encoder_graph_bytes);
        // The rows are one flat array: 129024 floats at a hidden size of 1024 are 126 rows, the
        // learned row included.
        prompt_rows = static_cast<int64_t>(rows.size()) / config_.hidden_size;
        prepared.state = run_flow_lm_prompt(config_, backend, weights.flow_lm, weights.host_tensors.bos_emb, rows,
                                            prompt_rows, make_empty_voice_state(config_),
                                            contexts.flow_weights_view_bytes, contexts.flow_step_graph_bytes);
    }
    core::log_timing("pocket_tts.voice.prepare_ms",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    core::log_trace("pocket_tts.voice.source", source_label(source.kind));
    if (prompt_rows > 0) {
        core::log_trace("pocket_tts.voice.prompt_frames", prompt_rows);
    }
    return prepared;
}

// Hashes the stored bit patterns in order, so 0.0 and -0.0 differ and so do swapped samples. The
// unsigned product wraps modulo 2^64, as FNV expects.
uint64_t voice_audio_hash(const std::vector<float>& samples) {
    uint64_t hash = kAudioHashStart;
    for (const float sample : samples) {
        unsigned char bytes[sizeof(float)];
        std::memcpy(bytes, &sample, sizeof(float));
        for (const unsigned char byte : bytes) {
            hash = (hash ^ byte) * kFnvPrime;
        }
    }
    return hash;
}

// The prefix keeps kinds apart, so a preset and a file path of the same spelling never share an
// entry. Clone keys also carry the truncation choice, because the same audio can give a different
// state when cut.
std::string voice_state_cache_key(const PocketTTSVoiceSource& source) {
    const std::string truncation = source.truncate_clone_audio ? ":truncate" : ":full";
    switch (source.kind) {
    case VoiceSourceKind::preset:
        return "preset:" + source.preset_name;
    case VoiceSourceKind::embedding:
        return "embedding:" + source.voice_state_path.string();
    case VoiceSourceKind::clone:
        // A buffer has no path to go by, so its content is the key. Rate and channel count belong
        // to it because the same samples mean different audio under other values.
        if (source.clone_audio) {
            const runtime::AudioBuffer& audio = *source.clone_audio;
            return "clone-buffer:" + std::to_string(audio.sample_rate) + ":" + std::to_string(audio.channels) + ":" +
                   std::to_string(audio.samples.size()) + ":" + std::to_string(voice_audio_hash(audio.samples)) +
                   truncation;
        }
        return "clone:" + source.clone_audio_path.string() + truncation;
    }
    // Reached only if kind holds a value outside the enumerators above.
    throw std::runtime_error("PocketTTS voice state cache key received unknown voice source");
}

// The pointer leads into entries_ and may dangle after the next store, so get copies the state
// before anything else changes the cache.
const modules::TransformerKVCacheState* VoiceStateCache::find(const std::string& key) {
    for (Entry& entry : entries_) {
        if (entry.key == key) {
            // The counter grows with every hit and store, so last_use values are unique and the
            // smallest marks the entry unused for longest.
            entry.last_use = ++use_counter_;
            return &entry.state;
        }
    }
    return nullptr;
}

void VoiceStateCache::store(const std::string& key, modules::TransformerKVCacheState state) {
    // Zero slots switch caching off: get then builds the state on every call.
    if (slots_ == 0) {
        entries_.clear();
        return;
    }
    // A known key is replaced in place, which keeps keys unique and evicts nothing.
    for (Entry& entry : entries_) {
        if (entry.key == key) {
            entry.state = std::move(state);
            entry.last_use = ++use_counter_;
            return;
        }
    }
    // Room is made before the new entry goes in. With two slots, A stored at 1, B at 2 and A hit
    // at 3, storing C drops B and gives C the value 4.
    if (static_cast<int64_t>(entries_.size()) >= slots_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            oldest = it->last_use < oldest->last_use ? it : oldest;
        }
        entries_.erase(oldest);
    }
    entries_.push_back({key, std::move(state), ++use_counter_});
}

// On a miss get calls this after store, so the entry count includes the new state; whether one was
// evicted has to be worked out before store.
void VoiceStateCache::trace(bool hit, bool evicted) const {
    core::log_trace("pocket_tts.voice_state.cache_hit", int64_t{hit ? 1 : 0});
    core::log_trace("pocket_tts.voice_state.cache_slots", slots_);
    core::log_trace("pocket_tts.voice_state.cache_entries", static_cast<int64_t>(entries_.size()));
    core::log_trace("pocket_tts.voice_state.cache_evicted", int64_t{evicted ? 1 : 0});
}

}  // namespace engine::models::pocket_tts
