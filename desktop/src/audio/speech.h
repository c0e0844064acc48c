// The desktop's side of text to speech: asking the local inference server for speech (POST
// /v1/audio/speech on 127.0.0.1:`engine_port`), the body of the synthesize command, and the voices that
// the pages offer (the voice embeddings that provisioning put into the models folder).
//
// Every function blocks (network or file system) and keeps no state: callers run them on the blocking pool,
// any number at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane::audio {

inline constexpr std::array<std::string_view, 8> builtin_voices = {"alba",    "anna",   "jane",    "mary",
                                                                   "charles", "george", "michael", "paul"};

// The request body: {"model": "tts", "input": text unchanged, "voice" when given and not empty,
// "speaking_rate" when given (the float widened, null when not finite)}.
nlohmann::ordered_json speech_request_body(const std::string& text, const std::optional<std::string>& voice,
                                           std::optional<float> speed);

// The WAV bytes the server answered, unexamined, or the error text: "nothing to say — the text is empty"
// (no request made), "speech request: {e}" when no answer arrived, "speech HTTP {status}: {first 400
// characters of the body}", or the client's text alone when the answer's body could not be read.
std::variant<std::vector<std::uint8_t>, std::string> synthesize_speech(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       std::optional<float> speed);

// The answer of the synthesize and render_podcast commands, members in byte order of their names:
// {"bytes": the WAV's length, "ms": whole milliseconds since `started`, measured last, "wavB64"}.
nlohmann::ordered_json audio_result(const std::vector<std::uint8_t>& wav,
                                    std::chrono::steady_clock::time_point started);

// The synthesize command's answer {"bytes", "ms", "wavB64"}, or the error text of `synthesize_speech`.
std::variant<nlohmann::ordered_json, std::string> synthesize_task(const std::string& text,
                                                                  const std::optional<std::string>& voice,
                                                                  std::optional<float> speed);

// app_data_dir()/models/PocketTTS-GGUF/english/embeddings.
std::filesystem::path voice_embeddings_dir();

// The installed built-in voices in their order, then the user's own voices in listing order, each only when
// its "{name}.safetensors" file is larger than 1000 bytes; ["alba"] when none is. Never fails.
std::vector<std::string> list_voices_task();

}  // namespace halvane::audio
