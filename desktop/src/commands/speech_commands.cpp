// Bodies of the speech, podcast and save-audio commands: they turn the read arguments into the calls of the
// audio module and its outcome into the answer.
#include "commands/speech_commands.h"

#include "audio/export_audio.h"
#include "audio/podcast.h"
#include "audio/speech.h"
#include "supervisor/engine_client.h"

namespace halvane {
namespace {

// Each command body takes its arguments from the map the dispatcher has read, makes one or two
// calls into the audio module and folds the result into a CommandOutcome, in which a bare string
// is an error text and JSON is the answer. Results that are already JSON or an error pass through
// one shared conversion, while saving audio unwraps its two steps by hand because their success
// types differ. No state is kept between calls.
CommandOutcome from_result(std::variant<nlohmann::ordered_json, std::string> result) {
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    return std::get<nlohmann::ordered_json>(std::move(result));
}

// Dereferences the find result directly, so the key must be present in `args`; a null or other
// non-string value gives nothing.
std::optional<std::string> optional_text(const CommandArgs& args, std::string_view key) {
    const nlohmann::json& value = args.find(key)->second;
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// A number beyond the float range becomes infinite, which the speech request sends as null.
std::optional<float> optional_speed(const CommandArgs& args) {
    const nlohmann::json& value = args.find("speed")->second;
    if (value.is_number()) return static_cast<float>(value.get<double>());
    return std::nullopt;
}

}  // namespace

CommandOutcome synthesize_command(AppServices&, const CommandArgs& args) {
    return from_result(
        audio::synthesize_task(args.at("text").get<std::string>(), optional_text(args, "voice"), optional_speed(args)));
}

CommandOutcome list_voices_command(AppServices&, const CommandArgs&) {
    return OrderedJson(audio::list_voices_task());
}

CommandOutcome render_podcast_command(AppServices&, const CommandArgs& args) {
    std::vector<audio::TurnArg> turns;
    for (const nlohmann::json& turn : args.at("turns")) {
        // Both spellings become the same TurnArg, voice first: ["a", "hi"] equals {"voice": "a",
        // "text": "hi"}. The page's order of turns is kept.
        if (turn.is_array()) {
            turns.push_back({turn[0].get<std::string>(), turn[1].get<std::string>()});
        } else {
            turns.push_back({turn.at("voice").get<std::string>(), turn.at("text").get<std::string>()});
        }
    }
    const nlohmann::json& gap = args.at("gapMs");
    std::optional<std::uint32_t> gap_ms;
    // A null gap leaves `gap_ms` empty, so render_podcast_task can tell it from an explicit 0.
    if (gap.is_number()) gap_ms = gap.get<std::uint32_t>();
    return from_result(audio::render_podcast_task(turns, gap_ms, optional_speed(args)));
}

CommandOutcome save_audio_command(AppServices&, const CommandArgs& args) {
    // Decoding comes first, so undecodable text returns its error before export_audio is called.
    auto bytes = decode_audio_b64(args.at("wavB64").get<std::string>());
    if (auto* error = std::get_if<std::string>(&bytes)) return *error;
    auto saved = export_audio(std::get<std::vector<std::uint8_t>>(bytes), args.at("name").get<std::string>());
    if (auto* error = std::get_if<std::string>(&saved)) return *error;
    return OrderedJson{{"path", std::get<ExportedPath>(saved).path}};
}

}  // namespace halvane
