// Podcast rendering: every non-empty line of a script is spoken by the inference server in its own voice,
// one request after another, and the clips are joined into one WAV with a stretch of silence between
// consecutive clips. Blocks for the whole rendering; run it on the blocking pool. Keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/wav_file.h"

namespace halvane::audio {

struct TurnArg {
    std::string voice;  // empty: the server's default voice
    std::string text;
};

inline constexpr std::uint32_t default_gap_ms = 350;

// The zero bytes between two clips of `format`: whole frames of gap x rate / 1000 (64-bit, rounded down)
// times the block size (bits / 8) x channels, saturating at the 64-bit maximum.
std::uint64_t gap_bytes(std::uint32_t gap_ms, const WavData& format);

// Joins the clips of one podcast (each a WAV file as the server answered it) with `gap_ms` of silence
// between consecutive ones, under a fresh 44-byte header in the first clip's format. A podcast of half an
// hour is about 90 MB of audio, so the joiner holds it about once: each clip is kept as it came, without a
// parsed copy of its audio, and `finish` moves the clips into the joined file one by one, releasing each
// as soon as it is copied.
//
// Errors, reported by `finish` in this order: the first clip that `locate_wav` refuses (its text) or whose
// format differs from the first clip's ("clip {k} format mismatch: {rate}Hz/{channels}ch/{bits}bit vs
// {rate}Hz/{channels}ch/{bits}bit", clip k's format, then the first clip's); "the podcast is too long for one
// WAV file" when the joined data would not fit the 32-bit RIFF sizes, checked before the joined file is
// allocated. After a refused clip, later clips are dropped unread. Not thread-safe.
class ClipJoiner {
public:
    explicit ClipJoiner(std::uint32_t gap_ms) : gap_ms_(gap_ms) {}

    void add(std::vector<std::uint8_t> clip);
    bool empty() const { return clips_.empty() && !error_; }
    // The joined WAV file, or the error text; the joiner is empty afterwards.
    std::variant<std::vector<std::uint8_t>, std::string> finish();

private:
    struct Clip {
        std::vector<std::uint8_t> bytes;
        std::size_t data_offset = 0;
        std::size_t data_bytes = 0;
    };

    std::uint32_t gap_ms_;
    WavData format_;
    std::vector<Clip> clips_;
    std::optional<std::string> error_;
};

// The clips of `clips` through one `ClipJoiner`.
std::variant<std::vector<std::uint8_t>, std::string> join_clips(std::vector<std::vector<std::uint8_t>> clips,
                                                                std::uint32_t gap_ms);

// The render_podcast command's answer {"bytes", "ms", "wavB64"}, or the error text: "line {n}: {e}" for the
// first failing speech request (n counts every turn from 1), "no lines to render — every line was empty",
// or the texts of `join_clips`.
std::variant<nlohmann::ordered_json, std::string> render_podcast_task(const std::vector<TurnArg>& turns,
                                                                      std::optional<std::uint32_t> gap_ms,
                                                                      std::optional<float> speed);

}  // namespace halvane::audio
