// Speech requests and the voice listing. A voice file of 1000 bytes or less is a failed or partial download,
// never a usable voice, so it is not offered.
#include "audio/speech.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "settings/settings.h"
#include "supervisor/engine_client.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace halvane::audio {
namespace {

namespace fs = std::filesystem;

// Turns text into WAV bytes through the engine's HTTP endpoint, and separately lists the voices
// found on disk. `synthesize_speech` yields the raw bytes or an error text; `synthesize_task`
// times it and lets `audio_result` wrap the bytes for the answer. The listing offers built-in
// voices first and then other files of the same folder, holding both to one size test.
constexpr std::uintmax_t min_voice_file_bytes = 1001;
constexpr std::size_t error_body_characters = 400;
constexpr std::string_view voice_extension = "safetensors";

bool large_enough(const fs::path& file) {
    // With an error code, a missing file simply counts as not large enough instead of throwing.
    std::error_code error;
    std::uintmax_t size = fs::file_size(file, error);
    return !error && size >= min_voice_file_bytes;
}

// The voice name of a folder entry: its file name without ".safetensors", when that is its extension (the
// part after the last ".", none when the only "." starts the name) and the name is valid UTF-8.
std::optional<std::string> voice_name_of(const std::string& file_name) {
    // Only the last dot counts, so "my.voice.safetensors" gives "my.voice". The comparison is
    // case-sensitive.
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (std::string_view(file_name).substr(dot + 1) != voice_extension) return std::nullopt;
    if (!valid_utf8(file_name)) return std::nullopt;
    return file_name.substr(0, dot);
}

}  // namespace

nlohmann::ordered_json speech_request_body(const std::string& text, const std::optional<std::string>& voice,
                                           std::optional<float> speed) {
    nlohmann::ordered_json body;
    body["model"] = "tts";
    body["input"] = text;
    if (voice && !voice->empty()) body["voice"] = *voice;
    if (speed) {
        // JSON has no NaN or infinity, so such a speed is sent as null, while an absent speed
        // leaves the key out.
        if (std::isfinite(*speed)) {
            body["speaking_rate"] = static_cast<double>(*speed);
        } else {
            body["speaking_rate"] = nullptr;
        }
    }
    return body;
}

std::variant<std::vector<std::uint8_t>, std::string> synthesize_speech(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       std::optional<float> speed) {
    if (trim_unicode_space(text).empty()) return std::string("nothing to say \u2014 the text is empty");
    // Invalid UTF-8 in the text is replaced by U+FFFD; the default handler would throw.
    const std::string request =
        speech_request_body(text, voice, speed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    PostOutcome answer = engine_post("/v1/audio/speech", request);
    // Without headers there is no status to judge, so this test comes first. After it a bad status
    // outranks a broken body: a 500 whose body failed is still reported as HTTP 500, with empty
    // detail.
    if (answer.error && !answer.headers_arrived) return "speech request: " + *answer.error;
    if (answer.status < 200 || answer.status > 299) {
        // An error body that could not be read counts as empty.
        const std::string body = answer.error ? std::string() : answer.body;
        return "speech HTTP " + http_status_text(answer.status) + ": " + first_characters(body, error_body_characters);
    }
    // Reached with a 2xx status whose body did not arrive properly; the partial audio is dropped.
    if (answer.error) return *answer.error;
    return std::vector<std::uint8_t>(answer.body.begin(), answer.body.end());
}

std::variant<nlohmann::ordered_json, std::string> synthesize_task(const std::string& text,
                                                                  const std::optional<std::string>& voice,
                                                                  std::optional<float> speed) {
    const auto started = std::chrono::steady_clock::now();
    auto speech = synthesize_speech(text, voice, speed);
    if (auto* error = std::get_if<std::string>(&speech)) return *error;
    return audio_result(std::get<std::vector<std::uint8_t>>(speech), started);
}

nlohmann::ordered_json audio_result(const std::vector<std::uint8_t>& wav,
                                    std::chrono::steady_clock::time_point started) {
    // Encoded before the clock is read, so "ms" covers the base64 step as well as the request.
    std::string encoded = base64_encode(wav);
    nlohmann::ordered_json answer;
    // The size of the WAV, not of its base64 text, which is about a third longer.
    answer["bytes"] = wav.size();
    answer["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    answer["wavB64"] = std::move(encoded);
    return answer;
}

fs::path voice_embeddings_dir() {
    return app_data_dir() / "models" / "PocketTTS-GGUF" / "english" / "embeddings";
}

std::vector<std::string> list_voices_task() {
    const fs::path folder = voice_embeddings_dir();
    std::vector<std::string> voices;
    for (std::string_view name : builtin_voices) {
        if (large_enough(folder / (std::string(name) + ".safetensors"))) voices.emplace_back(name);
    }
    std::error_code error;
    // A folder that cannot be opened sets `error` and skips the loop; a failure while advancing
    // ends it and keeps the voices found so far.
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        auto name = voice_name_of(entries->path().filename().string());
        // Built-in voices already listed are not repeated. The others follow in directory order,
        // which is unspecified.
        if (!name || std::find(voices.begin(), voices.end(), *name) != voices.end()) continue;
        if (large_enough(entries->path())) voices.push_back(*name);
    }
    // The list is never empty: "alba" is offered even when no voice file passed the size test.
    if (voices.empty()) voices.emplace_back("alba");
    return voices;
}

}  // namespace halvane::audio
