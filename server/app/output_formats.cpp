// Byte-exact encoders of the API's answers.
#include "app/output_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;

// A digit's place in this table is its six-bit value; base64_digit is the inverse, so the two must
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 12 bytes of RIFF preamble, 24 of format chunk and 8 of data chunk header; used only to size the
// reservation.
constexpr std::size_t kWavHeaderBytes = 44;

// Gives -1 for '=' and whitespace too, so the decoder has to deal with those before it calls this.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The channel check must come before the modulo, which would otherwise divide by zero. A buffer
// without samples passes.
void check_audio(const engine::runtime::AudioBuffer& audio) {
    if (audio.sample_rate <= 0) {
        throw std::runtime_error("audio output sample rate must be positive");
    }
    if (audio.channels <= 0) {
        throw std::runtime_error("audio output channel count must be positive");
    }
    if (audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
        throw std::runtime_error("audio output sample count must be divisible by channel count");
    }
}

// Shifting bytes out, lowest first, makes the result independent of the host's byte order: 44100
// (0xAC44) in 4 bytes gives 44 AC 00 00. `bytes` must not exceed 4, the width of `value`.
void append_le(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void append_pcm16(std::string& out, const std::vector<float>& samples) {
    for (const float sample : samples) {
        // A NaN sample is taken as full scale, as min(NaN, 1.0) evaluates in the reference conversion.
        const double upper = std::isnan(sample) ? 1.0 : std::min(static_cast<double>(sample), 1.0);
        const double clamped = std::max(upper, -1.0);
        // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767 and -1.0 gives -32767, so
        // -32768 is never written. The clamp has to come first, as casting an out-of-range double
        // to int16_t is undefined.
        const auto value = static_cast<int16_t>(std::nearbyint(clamped * 32767.0));
        append_le(out, static_cast<uint16_t>(value), 2);
    }
}

}  // namespace

std::string base64_encode(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
        text.push_back(kAlphabet[group & 63]);
    }
    // Two bytes left over make 16 bits, filled up with two zero bits to three digits: "Ma" becomes
    // "TWE=".
    if (size - i == 2) {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(kAlphabet[(group >> 6) & 63]);
        text.push_back('=');
    } else if (size - i == 1) {
        const uint32_t group = bytes[i] << 16;
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.append("==");
    }
    return text;
}

// Accepts bare base64 or a data URI. Whitespace is skipped and the padding may be left out: "TWE"
// and "TWE=" both give "Ma". Empty text gives no bytes.
std::vector<uint8_t> decode_base64_payload(std::string_view text) {
    if (text.size() >= 5 && text.starts_with("data:")) {
        const std::size_t comma = text.find(',');
        if (comma == std::string_view::npos || text.find(";base64") == std::string_view::npos) {
            throw std::runtime_error("malformed base64 data URI");
        }
        text.remove_prefix(comma + 1);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t pending = 0;
    int pending_bits = 0;
    int padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == '=') {
            if (++padding > 2) {
                throw std::runtime_error("malformed base64 payload: excess padding");
            }
            continue;
        }
        if (padding > 0) {
            throw std::runtime_error("malformed base64 payload: data after padding");
        }
        const int digit = base64_digit(c);
        if (digit < 0) {
            throw std::runtime_error("malformed base64 payload: invalid character");
        }
        // Bits already written out are never cleared; they move off the top of the unsigned value,
        // and only the lowest `pending_bits` count.
        pending = (pending << 6) | static_cast<uint32_t>(digit);
        pending_bits += 6;
        if (pending_bits >= 8) {
            // For "TWE", the second digit brings 12 bits: the upper 8 go out as 'M' and 4 stay.
            // The third makes 10: 'a' goes out and 2 stay.
            pending_bits -= 8;
            bytes.push_back(static_cast<uint8_t>((pending >> pending_bits) & 0xFF));
        }
    }
    // Six bits remain only when a single digit follows the last full group, too few for a byte.
    // Two or three digits leave 4 or 2 filler bits, which are dropped.
    if (pending_bits == 6) {
        throw std::runtime_error("malformed base64 payload: truncated quartet");
    }
    return bytes;
}

// Samples only, in their interleaved order: the receiver must learn the rate and channel count
// some other way.
std::string audio_to_pcm16le(const engine::runtime::AudioBuffer& audio) {
    check_audio(audio);
    std::string out;
    out.reserve(audio.samples.size() * 2);
    append_pcm16(out, audio.samples);
    return out;
}

std::string encode_wav_pcm16(const engine::runtime::AudioBuffer& audio) {
    check_audio(audio);
    const auto channels = static_cast<uint32_t>(audio.channels);
    const auto rate = static_cast<uint32_t>(audio.sample_rate);
    const auto data_bytes = static_cast<uint32_t>(audio.samples.size() * 2);
    std::string out;
    out.reserve(kWavHeaderBytes + audio.samples.size() * 2);
    out.append("RIFF");
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 on top of the data:
    // 32000 data bytes give 32036.
    append_le(out, data_bytes + 36, 4);
    out.append("WAVEfmt ");
    append_le(out, 16, 4);
    // Format tag 1 is uncompressed PCM.
    append_le(out, 1, 2);
    append_le(out, channels, 2);
    append_le(out, rate, 4);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    append_le(out, rate * channels * 2, 4);
    append_le(out, channels * 2, 2);
    append_le(out, 16, 2);
    out.append("data");
    append_le(out, data_bytes, 4);
    append_pcm16(out, audio.samples);
    return out;
}

double audio_duration_ms(const engine::runtime::AudioBuffer& audio) {
    return audio_duration_ms(
        engine::runtime::AudioContract{audio.sample_rate, audio.channels, static_cast<int64_t>(audio.samples.size())});
}

// `sample_count` covers all channels together: 48000 samples at 24000 Hz stereo last 1000 ms. An
// unusable rate or channel count gives 0 instead of a division by zero.
double audio_duration_ms(const engine::runtime::AudioContract& audio) {
    if (audio.sample_rate <= 0 || audio.channels <= 0) {
        return 0.0;
    }
    return static_cast<double>(audio.sample_count) * 1000.0 /
           (static_cast<double>(audio.sample_rate) * static_cast<double>(audio.channels));
}

std::string timing_json(double wall_ms, const engine::runtime::AudioBuffer& audio) {
    return timing_json(wall_ms, engine::runtime::AudioContract{audio.sample_rate, audio.channels,
                                                               static_cast<int64_t>(audio.samples.size())});
}

std::string timing_json(double wall_ms, const engine::runtime::AudioContract& audio) {
    const double duration_ms = audio_duration_ms(audio);
    // Below 1 is faster than real time: 500 ms of work for 2000 ms of audio gives 0.25. Without
    // audio it is 0, which keeps infinity and NaN out of the JSON.
    const double rtf = duration_ms > 0.0 ? wall_ms / duration_ms : 0.0;
    JsonWriter timing;
    timing.begin_object().key("wall_ms").number(wall_ms).key("audio_duration_ms").number(duration_ms);
    return timing.key("rtf").number(rtf).end_object().take();
}

std::string ttft_json(double ttft_ms) {
    JsonWriter timing;
    return timing.begin_object().key("ttft_ms").number(ttft_ms).end_object().take();
}

HttpResponse make_sse_response(StreamBody body) {
    HttpResponse response;
    response.status = 200;
    response.content_type = "text/event-stream; charset=utf-8";
    // Tells an nginx proxy not to buffer the answer, which would hold events back.
    response.headers["X-Accel-Buffering"] = "no";
    response.stream_body = std::move(body);
    return response;
}

// `json` must be on one line: a raw line break would end the data field early. The blank line is
// what makes the client dispatch the event.
void write_sse_event(HttpStreamWriter& writer, std::string_view json) {
    std::string event;
    event.reserve(json.size() + 8);
    event.append("data: ").append(json).append("\n\n");
    writer.write(event);
}

// The end marker is not JSON, so a client has to compare for it before parsing.
void write_sse_done(HttpStreamWriter& writer) {
    writer.write("data: [DONE]\n\n");
}

}  // namespace quorvel::server
