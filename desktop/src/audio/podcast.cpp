// The join checks every clip's format and the total length before it copies any audio, so a mismatch or a
// too-long podcast costs no memory beyond the clips themselves.
#include "audio/podcast.h"

#include <chrono>
#include <limits>
#include <utility>

#include "audio/speech.h"
#include "supervisor/engine_client.h"

namespace halvane::audio {
namespace {

// Renders a script turn by turn and feeds each clip to a `ClipJoiner`, which only locates the
// audio in `add` and leaves all copying to `finish`. A refused clip is remembered in `error_` and
// surfaces in `finish`, so callers need not check after each `add`. The first clip sets `format_`,
// which decides whether later clips fit, how long the silence is and what the header says.
std::string format_text(const WavData& wav) {
    return std::to_string(wav.sample_rate_hz) + "Hz/" + std::to_string(wav.channels) + "ch/" +
           std::to_string(wav.bits_per_sample) + "bit";
}

bool same_format(const WavData& a, const WavData& b) {
    return a.sample_rate_hz == b.sample_rate_hz && a.channels == b.channels && a.bits_per_sample == b.bits_per_sample;
}

}  // namespace

std::uint64_t gap_bytes(std::uint32_t gap_ms, const WavData& format) {
    // 350 ms at 24000 Hz is 8400 frames, or 16,800 bytes in 16-bit mono; 1 ms at 22050 Hz is 22.05
    // frames and becomes 22.
    const std::uint64_t frames = std::uint64_t{gap_ms} * format.sample_rate_hz / 1000;
    const std::uint64_t block = std::uint64_t{format.bits_per_sample} / 8 * format.channels;
    // Testing `block` first keeps the division from dividing by zero. A saturated result makes
    // `finish` report the podcast as too long instead of using a wrapped, small gap.
    if (block != 0 && frames > std::numeric_limits<std::uint64_t>::max() / block) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return frames * block;
}

void ClipJoiner::add(std::vector<std::uint8_t> clip) {
    if (error_) return;
    auto located = locate_wav(clip);
    if (auto* error = std::get_if<std::string>(&located)) {
        error_ = *error;
        return;
    }
    const WavLayout& layout = std::get<WavLayout>(located);
    // Later clips never change the format: a refused first clip sets `error_`, and the early
    // return above then stops the rest.
    if (clips_.empty()) format_ = layout.format;
    if (!same_format(layout.format, format_)) {
        // Counts the clips handed to the joiner, not script lines: with turns "a", "" and "b", the
        // last is clip 2.
        error_ = "clip " + std::to_string(clips_.size() + 1) + " format mismatch: " + format_text(layout.format) +
                 " vs " + format_text(format_);
        return;
    }
    // Offsets, unlike pointers, do not depend on where the bytes are held, so they stay right
    // after the move.
    clips_.push_back({std::move(clip), layout.data_offset, layout.data_bytes});
}

std::variant<std::vector<std::uint8_t>, std::string> ClipJoiner::finish() {
    std::vector<Clip> clips = std::move(clips_);
    clips_.clear();
    if (error_) return *std::exchange(error_, std::nullopt);
    const std::uint64_t gap = gap_bytes(gap_ms_, format_);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < clips.size(); ++k) {
        for (std::uint64_t part : {k > 0 ? gap : 0, std::uint64_t{clips[k].data_bytes}}) {
            // `total` never exceeds the limit, so the subtraction cannot wrap, whereas adding a
            // saturated gap first could.
            if (part > max_wav_data_bytes - total) return std::string("the podcast is too long for one WAV file");
            total += part;
        }
    }
    // Reserved, not filled: pages of the joined file are touched only as the audio is copied in, while the
    // clips already copied are released, so the two never add up to more than about one podcast.
    std::vector<std::uint8_t> joined = wav_header(format_, total);
    joined.reserve(wav_header_bytes + total);
    for (std::size_t k = 0; k < clips.size(); ++k) {
        if (k > 0) joined.insert(joined.end(), gap, 0);
        const auto data = clips[k].bytes.begin() + static_cast<std::ptrdiff_t>(clips[k].data_offset);
        joined.insert(joined.end(), data, data + static_cast<std::ptrdiff_t>(clips[k].data_bytes));
        // Swapping with an empty vector frees the memory at once; `clear` would keep the capacity.
        std::vector<std::uint8_t>().swap(clips[k].bytes);
    }
    return joined;
}

std::variant<std::vector<std::uint8_t>, std::string> join_clips(std::vector<std::vector<std::uint8_t>> clips,
                                                                std::uint32_t gap_ms) {
    ClipJoiner joiner(gap_ms);
    for (auto& clip : clips) joiner.add(std::move(clip));
    return joiner.finish();
}

std::variant<nlohmann::ordered_json, std::string> render_podcast_task(const std::vector<TurnArg>& turns,
                                                                      std::optional<std::uint32_t> gap_ms,
                                                                      std::optional<float> speed) {
    const auto started = std::chrono::steady_clock::now();
    // Only a missing gap takes the default; an explicit 0 joins the clips without silence.
    ClipJoiner joiner(gap_ms.value_or(default_gap_ms));
    for (std::size_t n = 0; n < turns.size(); ++n) {
        const TurnArg& turn = turns[n];
        // Skipped turns still advance `n`, so an error names the line's place in the script.
        if (trim_unicode_space(turn.text).empty()) continue;
        std::optional<std::string> voice;
        if (!turn.voice.empty()) voice = turn.voice;
        auto speech = synthesize_speech(turn.text, voice, speed);
        if (auto* error = std::get_if<std::string>(&speech)) return "line " + std::to_string(n + 1) + ": " + *error;
        joiner.add(std::move(std::get<std::vector<std::uint8_t>>(speech)));
    }
    // `empty` is false once a clip was refused, so that clip's own error is reported by `finish`
    // instead of this text.
    if (joiner.empty()) return std::string("no lines to render \u2014 every line was empty");
    auto joined = joiner.finish();
    if (auto* error = std::get_if<std::string>(&joined)) return *error;
    // The answer carries the file as base64; the file itself is released before the answer is written out.
    std::vector<std::uint8_t> wav = std::move(std::get<std::vector<std::uint8_t>>(joined));
    nlohmann::ordered_json answer = audio_result(wav, started);
    std::vector<std::uint8_t>().swap(wav);
    return answer;
}

}  // namespace halvane::audio
