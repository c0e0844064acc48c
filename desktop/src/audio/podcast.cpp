// The join checks every clip's format and the total length before it copies any audio, so a mismatch or a
// too-long podcast costs no memory beyond the clips themselves.
#include "audio/podcast.h"

#include <chrono>
#include <limits>

#include "audio/speech.h"
#include "supervisor/engine_client.h"

namespace halvane::audio {
namespace {

std::string format_text(const WavData& wav) {
    return std::to_string(wav.sample_rate_hz) + "Hz/" + std::to_string(wav.channels) + "ch/" +
           std::to_string(wav.bits_per_sample) + "bit";
}

bool same_format(const WavData& a, const WavData& b) {
    return a.sample_rate_hz == b.sample_rate_hz && a.channels == b.channels && a.bits_per_sample == b.bits_per_sample;
}

}  // namespace

std::uint64_t gap_bytes(std::uint32_t gap_ms, const WavData& format) {
    const std::uint64_t frames = std::uint64_t{gap_ms} * format.sample_rate_hz / 1000;
    const std::uint64_t block = std::uint64_t{format.bits_per_sample} / 8 * format.channels;
    if (block != 0 && frames > std::numeric_limits<std::uint64_t>::max() / block) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return frames * block;
}

std::variant<std::vector<std::uint8_t>, std::string> join_clips(const std::vector<std::vector<std::uint8_t>>& clips,
                                                                std::uint32_t gap_ms) {
    std::vector<WavData> parsed;
    parsed.reserve(clips.size());
    for (std::size_t k = 0; k < clips.size(); ++k) {
        auto wav = read_wav(clips[k]);
        if (auto* error = std::get_if<std::string>(&wav)) return *error;
        parsed.push_back(std::move(std::get<WavData>(wav)));
        if (!same_format(parsed.back(), parsed.front())) {
            return "clip " + std::to_string(k + 1) + " format mismatch: " + format_text(parsed.back()) + " vs " +
                   format_text(parsed.front());
        }
    }
    const std::uint64_t gap = gap_bytes(gap_ms, parsed.front());
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        for (std::uint64_t part : {k > 0 ? gap : 0, std::uint64_t{parsed[k].data.size()}}) {
            if (part > max_wav_data_bytes - total) return std::string("the podcast is too long for one WAV file");
            total += part;
        }
    }
    std::vector<std::uint8_t> data;
    data.reserve(total);
    for (std::size_t k = 0; k < parsed.size(); ++k) {
        if (k > 0) data.insert(data.end(), gap, 0);
        data.insert(data.end(), parsed[k].data.begin(), parsed[k].data.end());
    }
    return write_wav(parsed.front(), data);
}

std::variant<nlohmann::ordered_json, std::string> render_podcast_task(const std::vector<TurnArg>& turns,
                                                                      std::optional<std::uint32_t> gap_ms,
                                                                      std::optional<float> speed) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::vector<std::uint8_t>> clips;
    for (std::size_t n = 0; n < turns.size(); ++n) {
        const TurnArg& turn = turns[n];
        if (trim_unicode_space(turn.text).empty()) continue;
        std::optional<std::string> voice;
        if (!turn.voice.empty()) voice = turn.voice;
        auto speech = synthesize_speech(turn.text, voice, speed);
        if (auto* error = std::get_if<std::string>(&speech)) return "line " + std::to_string(n + 1) + ": " + *error;
        clips.push_back(std::move(std::get<std::vector<std::uint8_t>>(speech)));
    }
    if (clips.empty()) return std::string("no lines to render \u2014 every line was empty");
    auto joined = join_clips(clips, gap_ms.value_or(default_gap_ms));
    if (auto* error = std::get_if<std::string>(&joined)) return *error;
    return audio_result(std::get<std::vector<std::uint8_t>>(joined), started);
}

}  // namespace halvane::audio
