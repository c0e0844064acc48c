// The transcription endpoint's task request and its event-stream pieces, shared with the live
// endpoint: one recording (a WAV path on the server, or uploaded bytes) with its language, text and
// options, and the transcript delta and done events.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/audio_input.h"
#include "app/http_types.h"
#include "app/multipart_form.h"
#include "engine/io/json_value.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

// The recording becomes the request's audio_source: with `uploaded`, over those bytes (which must outlive
// the request); otherwise the first present of "audio", "audio_path" and "file" must be a string path
// (relative ones under `base_dir`). Throws "transcription request requires audio, audio_path, or file
// path", the messages of open_audio_file / open_audio_bytes and the JSON accessors' messages.
engine::runtime::TaskRequest build_transcription_request(const engine::io::json::Value& body,
                                                         const std::filesystem::path& base_dir,
                                                         const std::optional<std::string_view>& uploaded,
                                                         const AudioInputLimits& limits);

// "RIFF", the RIFF size and "WAVE": enough to tell a WAV file from anything else.
inline constexpr std::size_t kWavHeadBytes = 12;

// The refusal an uploaded file part earns by its file name and its first bytes (at least 12), as the
// whole upload would be told it: a name with an extension other than .wav is refused whatever the bytes
// are (they only choose the message); otherwise the bytes are refused when they are not a WAV file's.
// Nothing when the part may be WAV.
std::optional<std::string> upload_refusal_from_start(const MultipartPart& file);

// {"type":"transcript.text.delta","delta":<text>} for an event carrying non-empty partial text.
void write_transcript_delta(HttpStreamWriter& writer, const engine::runtime::StreamEvent& event);
// {"type":"transcript.text.done","text":...,"timing":{"ttft_ms":...}} and the end marker.
void write_transcript_done(HttpStreamWriter& writer, const std::string& text, double ttft_ms);

}  // namespace quorvel::server
