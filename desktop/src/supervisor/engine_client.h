// The desktop's client of the inference server for speech-to-text and the main page's engine status. Audio
// is never uploaded: the server reads the WAV file at the path we send. Every request builds its own libcurl
// handle (2 s to connect, 600 s in all), so calls are independent and may run on any thread at once; they
// block, and callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/http_fetch.h"

namespace halvane {

// POSTs a JSON body to `path` on 127.0.0.1:`engine_port` with the client's limits (2 s to connect, 600 s
// in all).
PostOutcome engine_post(const std::string& path, const std::string& json_body);

// The base64 text of page audio as bytes, or "bad base64 audio: {e}". Canonical padding, no white space.
std::variant<std::vector<std::uint8_t>, std::string> decode_audio_b64(const std::string& text);

// POSTs {"audio": wav_path, "model": model or "stt"} to /v1/audio/transcriptions on 127.0.0.1:`engine_port`.
// The answer's "text" trimmed of white space ("" when there is none), or the error text.
std::variant<std::string, std::string> transcribe_wav(const std::string& wav_path,
                                                      const std::optional<std::string>& model);

// The "transcribe" command: writes the audio to app_data_dir()/tmp/stt-{stamp}.wav, transcribes it, deletes
// it, and answers {"ms", "text"} or the error text.
std::variant<nlohmann::ordered_json, std::string> transcribe_task(const std::string& wav_b64,
                                                                  const std::optional<std::string>& model);

// {"base", "models", "reachable": true} when the server is healthy, else {"base", "binPresent",
// "reachable": false}. Never fails.
nlohmann::ordered_json engine_status_task();

// The helpers of the answers above, exposed for their tests: the body cut to its first 400 characters with
// invalid UTF-8 replaced, and white space in the Unicode sense removed at both ends.
std::string first_characters(const std::string& text, std::size_t count);
std::string trim_unicode_space(const std::string& text);

}  // namespace halvane
