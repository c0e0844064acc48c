// Voices as a session is configured with them (PocketTTSVoiceSpec) and as the heavy stages consume
// them (PocketTTSVoiceSource): exactly one of a preset name, a voice-state file, a reference audio
// file or reference audio samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/runtime/task_records.h"

namespace engine::models::pocket_tts {

struct PocketTTSVoiceSpec {
    std::string preset_name;  // UTF-8
    std::filesystem::path embedding_path;
    std::filesystem::path clone_audio_path;
    std::optional<runtime::AudioBuffer> clone_audio;
    std::string clone_prompt_text;
    bool truncate_clone_audio = false;
};

enum class VoiceSourceKind : int32_t { preset = 0, embedding = 1, clone = 2 };

struct PocketTTSVoiceSource {
    VoiceSourceKind kind = VoiceSourceKind::preset;
    std::filesystem::path voice_state_path;  // the embedding file, or the preset's voice-state file
    std::filesystem::path clone_audio_path;
    std::optional<runtime::AudioBuffer> clone_audio;
    std::string preset_name;
    std::string clone_prompt_text;
    bool truncate_clone_audio = false;
};

// model_folder / "embeddings" / (preset_name + ".safetensors"). The name must be a plain file name:
// no folder separator, no NUL byte, not "." or ".."; otherwise "PocketTTS preset voice name must be a
// plain file name". Whether the file exists is not checked.
std::filesystem::path preset_voice_state_path(const std::filesystem::path& model_folder,
                                              const std::string& preset_name);

// Refuses (RequestRefusal) "PocketTTS voice config must choose only one of preset_name, embedding_path,
// clone_audio_path, or clone_audio", "PocketTTS clone_prompt_text requires clone_audio_path or clone_audio"
// and the preset name message above; throws "PocketTTS voice config requires preset_name, embedding_path,
// clone_audio_path, or clone_audio".
PocketTTSVoiceSource resolve_voice_source(const std::filesystem::path& model_folder, const PocketTTSVoiceSpec& spec);

}  // namespace engine::models::pocket_tts
