// Incoming audio bytes to samples: WAV files and WAV bytes for the server's endpoints (through the
// engine's WAV reader), and raw headerless PCM read chunk by chunk from a live request body. Nothing
// here resamples, remixes or clamps: samples keep the input's rate, channels and interleaving.
// Failures are std::runtime_error with one-line messages; the callers choose the HTTP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/runtime/request_refusal.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

// The sample rates the server takes audio at, on every path (WAV files, uploads, live PCM). A rate
// outside them is a request fault, not a recording: at 1 Hz a small file would resample to hours.
inline constexpr int32_t kMinAudioSampleRateHz = 1000;
inline constexpr int32_t kMaxAudioSampleRateHz = 384000;

// read_wav_file / read_wav_bytes of the engine, as an AudioBuffer. The reader's errors pass through
// unchanged; a rate outside the range above throws engine::runtime::RequestRefusal
// "WAV sample rate must be between 1000 and 384000 Hz: <rate>", a sample that is NaN or infinite
// "WAV holds samples that are not finite numbers", and FLAC, MP3, Ogg, MP4 or WebM data throws one
// "only WAV audio is accepted; this is <format> audio".
engine::runtime::AudioBuffer load_audio_file(const std::filesystem::path& path);
engine::runtime::AudioBuffer load_audio_bytes(const void* data, std::size_t size);

}  // namespace quorvel::server

namespace quorvel::app {

enum class PcmSampleFormat : int32_t {
    s16le = 0,  // signed 16-bit little-endian, 2 bytes
    f32le = 1,  // 32-bit little-endian IEEE float, 4 bytes
};

struct AudioStreamFormat {
    int32_t sample_rate = 0;  // Hz
    int32_t channels = 0;
};

// A single-pass pull source of interleaved float samples. `read` replaces `samples` with at most
// `max_samples` of the next samples (counted over all channels, whole frames only) and returns
// whether more may follow; after false the source has ended and that call's samples were the last.
// True does not promise more: the next call may deliver none and return false.
struct AudioChunkStream {
    AudioStreamFormat format;
    std::function<bool(int64_t max_samples, std::vector<float>& samples)> read;
};

// Exactly "s16le" or "f32le"; otherwise throws
// "unsupported raw PCM sample format '<text>' (expected s16le or f32le)".
PcmSampleFormat parse_pcm_sample_format(std::string_view text);

// A chunk stream over headerless PCM in `input`, which must outlive it. Throws "raw PCM input requires
// a positive sample rate and channel count" unless both are at least 1. Its read throws "raw PCM read
// requires a positive sample count" for a request below 1, and passes the input stream's own
// exceptions (a live body's limits) through unchanged. A trailing partial frame is dropped.
AudioChunkStream make_pcm_chunk_stream(std::istream& input, AudioStreamFormat format, PcmSampleFormat sample_format);

}  // namespace quorvel::app
