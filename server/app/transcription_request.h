// The transcription endpoint's task request and its event-stream pieces, shared with the live
// endpoint: one recording (a WAV path on the server, or uploaded bytes) with its language, text and
// options, and the transcript delta and done events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The fields of an upload form, read from its parts in order: "file", "model", "language", "stream" and
// "busy_timeout_ms", the last of a repeated field winning; other names are ignored. Views into `parts`.
// `unended`, the part after them that no delimiter ends, is judged last when it is a "file" part, but
// never read into the form. Every part is judged when the walk meets it, so that a body's first bytes
// alone can tell what the whole of it would be told: throws engine::runtime::RequestRefusal for a
// "stream" or "busy_timeout_ms" value that cannot be read, and for a "file" part whose name has an
// extension other than .wav (with a message naming what its first kWavHeadBytes hold) or whose first
// kWavHeadBytes are not a WAV file's (with the message the audio reader gives them).
struct TranscriptionForm {
    const MultipartPart* file = nullptr;
    std::string_view model;
    std::string_view language;
    bool stream = false;
    std::optional<int32_t> busy_timeout_ms;
};
TranscriptionForm read_transcription_form(const std::vector<MultipartPart>& parts,
                                          const std::optional<MultipartPart>& unended);

// The refusal an upload earns from `body_start`, the first bytes of its body (see kBodyStartCheckBytes):
// read_transcription_form's, over the parts that have ended there and a "file" part still arriving whose
// first kWavHeadBytes are in. The whole upload would be refused with the same message, as its walk meets
// the same parts first and judges that file part by the same bytes, whether a delimiter ends it or not.
// Nothing when the start holds no fault.
std::optional<std::string> upload_refusal_from_start(std::string_view body_start, std::string_view boundary);

// {"type":"transcript.text.delta","delta":<text>} for an event carrying non-empty partial text.
void write_transcript_delta(HttpStreamWriter& writer, const engine::runtime::StreamEvent& event);
// {"type":"transcript.text.done","text":...,"timing":{"ttft_ms":...}} and the end marker.
void write_transcript_done(HttpStreamWriter& writer, const std::string& text, double ttft_ms);

}  // namespace quorvel::server
