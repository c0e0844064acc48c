// Speech request parsing. Later steps overwrite earlier ones where they write the same option.
#include "app/speech_request.h"

#include <fstream>
#include <shared_mutex>

#include "app/option_map.h"
#include "app/output_formats.h"
#include "engine/model_spec/model_contract.h"
#include "engine/model_spec/model_spec_context.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::Value;
using engine::runtime::AudioBuffer;
using engine::runtime::TaskRequest;

// Turns a parsed speech body into an engine TaskRequest by layering its sources in a fixed order.
// Options gather in one map and the voice in one optional reference; both move into the request
// only at the end, and the model's defaults are applied after that. For the reference text, an
// entry in "options" beats the preset's text and the voice folder's transcript, and the body's own
// "reference_text" member beats them all. Unusable input leaves through exceptions, so no
// half-built request is returned.
constexpr const char* kGenerationMembers[] = {
    "seed",           "temperature",        "top_k", "top_p", "max_tokens", "max_steps", "repetition_penalty",
    "guidance_scale", "num_inference_steps"};

// An absent member and an explicit JSON null both leave the map alone: with "options":{"seed":1},
// a top-level "seed":null keeps 1, while "seed":7 replaces it.
void copy_request_option(OptionMap& options, const Value& body, std::string_view member, const std::string& name) {
    const Value* value = body.find(member);
    if (value != nullptr && !value->is_null()) {
        options[name] = option_text_from_json(*value);
    }
}

fs::path resolve_against(const fs::path& base, const std::string& text) {
    const fs::path path(text);
    return path.is_absolute() ? path : base / path;
}

// A name that cannot leave the voice folder: one plain path component, not "." or "..".
bool is_plain_file_name(const std::string& name) {
    // The backslash is refused even where it is an ordinary file name character. Empty, "." and
    // ".." need tests of their own because they hold no separator.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    const fs::path path(name);
    return !path.has_root_name() && !path.has_root_directory() && path.filename() == path;
}

// A plain string is a path, and an object says by its "type" which form it has; relative paths
// start at `base_dir`. A JSON null throws like any other type, since the caller tests only whether
// the member is there.
AudioBuffer read_voice_ref(const Value& voice_ref, const fs::path& base_dir) {
    if (voice_ref.is_string()) {
        return load_audio_file(resolve_against(base_dir, voice_ref.string));
    }
    if (!voice_ref.is_object()) {
        throw std::runtime_error("voice_ref must be a path string or an object with type \"path\" or \"base64\"");
    }
    const std::string& type = voice_ref.at("type").as_string();
    if (type == "path") {
        return load_audio_file(resolve_against(base_dir, voice_ref.at("path").as_string()));
    }
    if (type != "base64") {
        throw std::runtime_error("voice_ref type must be \"path\" or \"base64\"");
    }
    const std::string& data = voice_ref.at("data").as_string();
    // Tested on the text first, so that an oversized payload is refused before memory is spent on
    // decoding it.
    if (data.size() > kMaxVoiceRefBase64Chars) {
        throw std::runtime_error("voice_ref base64 data exceeds the 5 MiB limit");
    }
    const std::vector<uint8_t> bytes = decode_base64_payload(data);
    if (bytes.empty()) {
        throw std::runtime_error("voice_ref base64 data decoded to an empty payload");
    }
    // Needed besides the text limit, which is slightly wider: 5242880 bytes take 6990508 base64
    // characters, while the 6994604 allowed can carry up to 5245953 bytes.
    if (bytes.size() > kMaxVoiceRefBytes) {
        throw std::runtime_error("voice_ref base64 data exceeds the 5 MiB limit");
    }
    return load_audio_bytes(bytes.data(), bytes.size());
}

// Reference text is accepted by a family without a runtime contract or whose contract declares it.
// The contract is looked up as a load would see it: with the model's override and path in scope.
bool accepts_reference_text(const ModelRecord& record, const std::optional<fs::path>& server_override) {
    const ServerModelConfig& config = record.config;
    // The model's own override wins over the server's. The scope object has to stay alive across
    // the contract look-up below.
    engine::model_spec::ModelSpecResolutionScope scope(
        config.model_spec_override ? config.model_spec_override : server_override, config.path);
    const auto contract = engine::model_spec::read_model_runtime_contract(config.family);
    return !contract || contract->request_option_names.contains("reference_text");
}

}  // namespace

// Lines are tried in file order and the first match wins. Only the first bar splits, so "anna
// |Yes|no" gives the name "anna" and the text "Yes|no".
std::optional<std::string> find_voice_transcript(const fs::path& voice_dir, const std::string& voice) {
    std::ifstream file(voice_dir / "prompt_text");
    std::string line;
    while (file && std::getline(file, line)) {
        const std::size_t bar = line.find('|');
        if (line.empty() || bar == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, bar);
        // For a name of blanks alone find_last_not_of returns npos, and npos + 1 wraps to 0, so
        // the whole name is erased.
        name.erase(name.find_last_not_of(" \t\r\n\f\v") + 1);
        if (name == voice) {
            return line.substr(bar + 1);
        }
    }
    return std::nullopt;
}

TaskRequest build_task_request(const ServerState& state, const ModelRecord& record, const Value& body) {
    TaskRequest request;
    {
        // The record's configuration and preset are read below, so the lock spans every use of
        // them. It is also held while reference audio is loaded, so a writer of this model's state
        // waits for that.
        std::shared_lock lock(record.state_mutex);
        request.text_input =
            engine::runtime::TaskText{body.at("input").as_string(), json_string_or(body, "language", "")};
        OptionMap options = json_to_option_map(body.find("options"));
        for (const char* member : kGenerationMembers) {
            copy_request_option(options, body, member, member);
        }
        if (const Value* instructions = body.find("instructions")) {
            options["instruction"] = instructions->as_string();
        }
        bool by_name = false;
        const LoadedVoicePreset* preset = find_voice_preset(record, body, by_name);
        const bool reference_text_accepted = accepts_reference_text(record, state.config().model_spec_override);
        std::optional<engine::runtime::VoiceReference> voice;
        if (preset != nullptr) {
            // A preset with neither an id nor audio leaves `voice` empty, but can still supply its
            // reference text.
            if (preset->voice_id || preset->reference_audio) {
                voice = engine::runtime::VoiceReference{preset->reference_audio, preset->voice_id};
            }
            if (preset->reference_text && reference_text_accepted && !options.contains("reference_text")) {
                options["reference_text"] = *preset->reference_text;
            }
        }
        const Value* voice_member = body.find("voice");
        const Value* voice_ref = body.find("voice_ref");
        if (voice_member != nullptr && !by_name) {
            const std::string& name = voice_member->string;
            const auto& voice_dir = state.config().voice_dir;
            const fs::path file = voice_dir ? *voice_dir / (name + ".wav") : fs::path();
            std::error_code error;
            // The recording is read only when no voice_ref is there to supply the audio. The name
            // test comes before the disk is touched, and a failed status query counts as no file,
            // so the name then becomes a bare voice id.
            if (voice_ref == nullptr && voice_dir && is_plain_file_name(name) && fs::is_regular_file(file, error)) {
                voice = engine::runtime::VoiceReference{load_audio_file(file), std::nullopt};
                if (reference_text_accepted && !options.contains("reference_text")) {
                    if (auto transcript = find_voice_transcript(*voice_dir, name)) {
                        options["reference_text"] = std::move(*transcript);
                    }
                }
            } else {
                voice = engine::runtime::VoiceReference{std::nullopt, name};
            }
        }
        if (voice_ref != nullptr) {
            AudioBuffer audio = read_voice_ref(*voice_ref, state.base_dir());
            // Only the audio is replaced, so an id found above stays: "voice":"anna", when not a
            // preset, with a voice_ref gives the id "anna" plus the given recording.
            if (!voice) voice.emplace();
            voice->audio = std::move(audio);
        }
        if (const Value* reference_text = body.find("reference_text")) {
            options["reference_text"] = reference_text->as_string();
        }
        if (voice) {
            request.voice = engine::runtime::VoiceCondition{std::move(voice), std::nullopt};
        }
        request.options = std::move(options);
    }
    // Called after the block has released the shared lock. Locking a std::shared_mutex again on a
    // thread that already holds it is undefined, so check what this function locks before moving
    // it inside.
    return apply_default_request_options(record, std::move(request));
}

}  // namespace quorvel::server
