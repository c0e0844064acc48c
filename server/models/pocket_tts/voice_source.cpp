#include "models/pocket_tts/voice_source.h"

#include <stdexcept>

#include "engine/runtime/request_refusal.h"

namespace engine::models::pocket_tts {

std::filesystem::path preset_voice_state_path(const std::filesystem::path& model_folder,
                                              const std::string& preset_name) {
    // The name comes from a request: it may select a file of the embeddings folder and nothing else.
    if (preset_name.empty() || preset_name == "." || preset_name == ".." ||
        preset_name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        throw runtime::RequestRefusal("PocketTTS preset voice name must be a plain file name");
    }
    return model_folder / "embeddings" / std::filesystem::path(preset_name + ".safetensors");
}

PocketTTSVoiceSource resolve_voice_source(const std::filesystem::path& model_folder, const PocketTTSVoiceSpec& spec) {
    const int choices = (spec.preset_name.empty() ? 0 : 1) + (spec.embedding_path.empty() ? 0 : 1) +
                        (spec.clone_audio_path.empty() ? 0 : 1) + (spec.clone_audio ? 1 : 0);
    // The choices come from the request (its voice, reference audio and voice options): a request that
    // makes too many, or gives a transcript without the audio it belongs to, is refused.
    if (choices > 1) {
        throw runtime::RequestRefusal(
            "PocketTTS voice config must choose only one of preset_name, embedding_path, clone_audio_path, or "
            "clone_audio");
    }
    if (!spec.clone_prompt_text.empty() && spec.clone_audio_path.empty() && !spec.clone_audio) {
        throw runtime::RequestRefusal("PocketTTS clone_prompt_text requires clone_audio_path or clone_audio");
    }
    PocketTTSVoiceSource source;
    source.truncate_clone_audio = spec.truncate_clone_audio;
    if (spec.clone_audio) {
        source.kind = VoiceSourceKind::clone;
        source.clone_audio = spec.clone_audio;
        source.clone_prompt_text = spec.clone_prompt_text;
    } else if (!spec.clone_audio_path.empty()) {
        source.kind = VoiceSourceKind::clone;
        source.clone_audio_path = spec.clone_audio_path;
        source.clone_prompt_text = spec.clone_prompt_text;
    } else if (!spec.embedding_path.empty()) {
        source.kind = VoiceSourceKind::embedding;
        source.voice_state_path = spec.embedding_path;
    } else if (!spec.preset_name.empty()) {
        source.kind = VoiceSourceKind::preset;
        source.preset_name = spec.preset_name;
        source.voice_state_path = preset_voice_state_path(model_folder, spec.preset_name);
    } else {
        throw std::runtime_error(
            "PocketTTS voice config requires preset_name, embedding_path, clone_audio_path, or clone_audio");
    }
    return source;
}

}  // namespace engine::models::pocket_tts
