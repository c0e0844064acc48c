// The speech endpoint's body as one engine TaskRequest: the text and its language, the options (from
// "options", the generation members, "instructions", "reference_text" and the model's defaults) and
// the voice (a preset, a WAV file in the voice folder with its transcript, reference audio by path or
// base64, or a bare voice id). Runs on the request's thread under the model's state lock (shared).
#pragma once

#include <array>
#include <string_view>

#include "app/server_state.h"
#include "engine/io/json_value.h"

namespace quorvel::server {

// Largest accepted "voice_ref" base64 text and decoded WAV.
inline constexpr std::size_t kMaxVoiceRefBase64Chars = 6994604;
inline constexpr std::size_t kMaxVoiceRefBytes = 5242880;

// The members of a speech body that name files: a voice in the voice folder, a reference recording by
// path, and the path of a reference given as an object.
inline constexpr std::array<std::string_view, 3> kSpeechPathMembers = {"voice", "voice_ref", "path"};

engine::runtime::TaskRequest build_task_request(const ServerState& state, const ModelRecord& record,
                                                const engine::io::json::Value& body);

// The transcript of `voice` in the voice folder's "prompt_text" (name before the first "|" with
// trailing blanks removed); nothing when the file or the line is missing.
std::optional<std::string> find_voice_transcript(const std::filesystem::path& voice_dir, const std::string& voice);

}  // namespace quorvel::server
