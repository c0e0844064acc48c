// Incoming audio bytes to samples: WAV files and WAV bytes for the server's endpoints (through the
// engine's WAV reader), and raw headerless PCM read chunk by chunk from a live request body. Nothing
// here resamples, remixes or clamps: samples keep the input's rate, channels and interleaving.
// A recording for a model to listen to is opened as a source that the run reads piece by piece (its
// header checked now, its samples decoded later), so a long one is never held decoded; reference
// recordings a model takes whole (voices) are decoded into a buffer. Failures are std::runtime_error with one-line
// messages; the callers choose the HTTP answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/audio_source.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

// The sample rates the server takes audio at, on every path (WAV files, uploads, live PCM). A rate
// outside them is a request fault, not a recording: at 1 Hz a small file would resample to hours.
inline constexpr int32_t kMinAudioSampleRateHz = 1000;
inline constexpr int32_t kMaxAudioSampleRateHz = 384000;

// The longest recording the server takes by default: 4 hours.
inline constexpr uint64_t kDefaultMaxAudioDurationSec = 14400;

struct AudioInputLimits {
    uint64_t max_duration_sec = kDefaultMaxAudioDurationSec;  // 0: no bound
};

// A WAV file, or WAV bytes in memory (not copied: they must outlive the source), as a source. Checked in
// this order, all before any sample is decoded, each failure a engine::runtime::RequestRefusal unless
// said otherwise: the file's name and kind (the engine's open_wav_input_file); FLAC, MP3, Ogg, MP4 or
// WebM data, "only WAV audio is accepted; this is <format> audio"; anything else without a WAV header,
// "only WAV audio is accepted; this is not a WAV file"; the WAV reader's and the source's messages
// (std::runtime_error); a rate outside the range above, "WAV sample rate must be between 1000 and 384000
// Hz: <rate>"; a recording longer than `limits` allows, "recording lasts <s> s, longer than the server
// takes (max_audio_duration_sec = <n>)", <s> rounded up to the hundredth. Float data is then read through once: a sample that is NaN or
// infinite throws "WAV holds samples that are not finite numbers".
std::shared_ptr<const engine::runtime::AudioSource> open_audio_file(const std::filesystem::path& path,
                                                                    const AudioInputLimits& limits);
std::shared_ptr<const engine::runtime::AudioSource> open_audio_bytes(const void* data, std::size_t size,
                                                                     const AudioInputLimits& limits);
// `source`, keeping `owner` (the memory it reads) alive for as long as the result is held.
std::shared_ptr<const engine::runtime::AudioSource> source_keeping(
    std::shared_ptr<const engine::runtime::AudioSource> source, std::shared_ptr<const void> owner);

// A reference recording that a model takes whole (a voice to imitate), decoded by the engine's WAV reader
// into a buffer. Refused as by open_audio_*: the file's name and kind, other formats, the reader's
// messages, the rate range and non-finite float samples; the samples need not make whole frames, and no
// duration limit applies (the model bounds what it takes).
engine::runtime::AudioBuffer load_audio_file(const std::filesystem::path& path);
engine::runtime::AudioBuffer load_audio_bytes(const void* data, std::size_t size);

// What an upload's first bytes say it is: "MP3", "FLAC", ... for audio of another format, "WAV" for a
// RIFF/WAVE header, "" for anything else. MP3 needs an ID3 tag or a valid MPEG audio frame header.
std::string_view sniff_audio_format(std::string_view head);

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
