// The output routines every API handler shares, so that every audio answer and every event stream has
// the same bytes: base64 both ways, engine audio as PCM16 and as a WAV file, the two timing objects,
// and the server-sent event framing. Pure functions; failures are std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_types.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

// RFC 4648 standard alphabet with "=" padding, no line breaks.
std::string base64_encode(const void* data, std::size_t size);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// A client's base64, with or without a "data:...;base64," prefix; white space is skipped. Throws
// "malformed base64 data URI" or "malformed base64 payload: <excess padding | data after padding |
// invalid character | truncated quartet>".
std::vector<uint8_t> decode_base64_payload(std::string_view text);

// Each sample clamped to [-1, 1], times 32767, rounded half to even, as int16 little-endian (NaN gives
// 32767). Throws "audio output sample rate must be positive", "audio output channel count must be
// positive" or "audio output sample count must be divisible by channel count".
std::string audio_to_pcm16le(const engine::runtime::AudioBuffer& audio);
// A 44-byte PCM WAV header and the PCM16 block; same checks.
std::string encode_wav_pcm16(const engine::runtime::AudioBuffer& audio);

// Milliseconds of audio: samples x 1000 / (rate x channels); 0 unless rate and channels are positive.
double audio_duration_ms(const engine::runtime::AudioBuffer& audio);
double audio_duration_ms(const engine::runtime::AudioContract& audio);
// {"wall_ms":W,"audio_duration_ms":D,"rtf":R}
std::string timing_json(double wall_ms, const engine::runtime::AudioBuffer& audio);
// The same for audio known by its shape (a recording read by frames).
std::string timing_json(double wall_ms, const engine::runtime::AudioContract& audio);
// {"ttft_ms":T}
std::string ttft_json(double ttft_ms);

using StreamBody = std::function<void(HttpStreamWriter&)>;
// Status 200, "text/event-stream; charset=utf-8", "X-Accel-Buffering: no", the given body.
HttpResponse make_sse_response(StreamBody body);
// "data: " + JSON + "\n\n" in one write (one chunk).
void write_sse_event(HttpStreamWriter& writer, std::string_view json);
// "data: [DONE]\n\n" in one write.
void write_sse_done(HttpStreamWriter& writer);

}  // namespace quorvel::server
