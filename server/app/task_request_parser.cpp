// The task request parser; the steps run in a fixed order and the first failure ends the parse.
#include "app/task_request_parser.h"

#include <cstdio>
#include <stdexcept>

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::Value;

// Picks how a member's value becomes option text: text is taken as it is, a path is first resolved
// against the base directory, and a number is read as a float and printed.
enum class MemberKind { text, path, number };

struct OptionMember {
    const char* member;
    const char* option;
    MemberKind kind;
};

// Members whose option has another name or whose value needs converting. "task_route" and "route"
// share one option, so a request may give both only with the same text; "repaint_start" and
// "repaint_end" are stored under the longer "repainting_" names.
constexpr OptionMember kTypedMembers[] = {
    {"task_route", "route", MemberKind::text},
    {"route", "route", MemberKind::text},
    {"source_audio", "source_audio", MemberKind::path},
    {"target_voice", "target_voice", MemberKind::path},
    {"prosody_ref", "prosody_ref", MemberKind::path},
    {"style_ref", "style_ref", MemberKind::path},
    {"target_text", "target_text", MemberKind::text},
    {"style_ref_text", "style_ref_text", MemberKind::text},
    {"lyrics", "lyrics", MemberKind::text},
    {"track_name", "track_name", MemberKind::text},
    {"speaker", "speaker", MemberKind::text},
    {"duration_seconds", "duration_seconds", MemberKind::number},
    {"repaint_start", "repainting_start", MemberKind::number},
    {"repaint_end", "repainting_end", MemberKind::number},
    {"repaint_mode", "repaint_mode", MemberKind::text},
    {"repaint_strength", "repaint_strength", MemberKind::number},
};

// Members stored under their own name, with the text option_text_from_json makes of the value.
constexpr const char* kScalarMembers[] = {
    "seed",
    "max_tokens",
    "max_steps",
    "temperature",
    "top_k",
    "top_p",
    "repetition_penalty",
    "do_sample",
    "num_beams",
    "guidance_scale",
    "num_inference_steps",
    "text_chunk_size",
    "text_chunk_mode",
    "audio_chunk_seconds",
    "audio_chunk_mode",
    "return_timestamps",
    "use_prosody_code",
    "predict_target_prosody",
    "use_pitch_shift",
    "source_shift_steps",
    "prosody_shift_steps",
    "style_shift_steps",
    "target_duration_seconds",
    "reference_duration_seconds",
};

// Treats an explicit null like a missing member, so {"seed": null} sets nothing and no typed
// accessor is called on a null value.
const Value* present(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<float> optional_float_member(const Value& object, std::string_view name) {
    const Value* value = present(object, name);
    return value == nullptr ? std::nullopt : std::optional<float>(value->as_float());
}

void copy_scalar_option(OptionMap& options, const Value& object, std::string_view member, const std::string& name) {
    if (const Value* value = present(object, member)) {
        check_option_conflict(options, name, option_text_from_json(*value));
    }
}

}  // namespace

// emplace leaves an existing entry untouched and returns it, so one lookup both stores a new pair
// and finds the old text to compare. The comparison is by text, not by number: "1" and "1.0" under
// one name are a conflict.
void check_option_conflict(OptionMap& options, const std::string& name, const std::string& text) {
    const auto [found, inserted] = options.emplace(name, text);
    if (!inserted && found->second != text) {
        throw std::runtime_error("conflicting request option value for " + name);
    }
}

std::optional<std::string> optional_string_member(const Value& object, std::string_view name) {
    const Value* value = present(object, name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value->as_string());
}

fs::path resolve_request_path(const fs::path& base_dir, const std::string& text) {
    const fs::path path(text);
    return path.is_absolute() ? path : base_dir / path;
}

engine::runtime::TaskRequest parse_task_request(const Value& input, const fs::path& base_dir,
                                                const AudioInputLimits& limits) {
    // A value that is not an object is replaced by this shared empty object, so the lookups below
    // need no special case; request stays a reference and nothing is copied.
    static const Value kEmpty = Value::make_object();
    const Value& request = input.is_object() ? input : kEmpty;
    engine::runtime::TaskRequest parsed;

    const std::optional<std::string> language = optional_string_member(request, "language");
    // The language travels with the text only when there is a text. Given alone, it still reaches
    // the option map further down.
    if (const auto text = optional_string_member(request, "text")) {
        parsed.text_input = engine::runtime::TaskText{*text, language.value_or("")};
    }
    if (const auto audio = optional_string_member(request, "audio")) {
        parsed.audio_source = open_audio_file(resolve_request_path(base_dir, *audio), limits);
    }

    std::optional<engine::runtime::VoiceReference> voice;
    const std::optional<std::string> voice_id = optional_string_member(request, "voice_id");
    const std::optional<std::string> voice_ref = optional_string_member(request, "voice_ref");
    // Either member is enough to create the reference, and both may be set together; the recording
    // is read only when "voice_ref" is given.
    if (voice_id || voice_ref) {
        voice.emplace();
        voice->voice_id = voice_id;
        if (voice_ref) {
            voice->audio = load_audio_file(resolve_request_path(base_dir, *voice_ref));
        }
    }
    engine::runtime::StyleControls style;
    style.style_label = optional_string_member(request, "style_language");
    style.emotion = optional_string_member(request, "emotion");
    style.speaking_rate = optional_float_member(request, "speaking_rate");
    style.pitch_shift = optional_float_member(request, "pitch_shift");
    style.energy_scale = optional_float_member(request, "energy_scale");
    style.style_tags = json_to_option_map(request.find("style_tags"));
    // A string member that is present but empty still counts as a style, because the test asks
    // whether the optional is set and not what it holds. Empty style_tags do not count.
    const bool has_style = style.style_label || style.emotion || style.speaking_rate || style.pitch_shift ||
                           style.energy_scale || !style.style_tags.empty();
    if (voice || has_style) {
        // With a voice but no style member the condition holds no style at all, rather than a
        // style with nothing set.
        parsed.voice = engine::runtime::VoiceCondition{std::move(voice),
                                                       has_style ? std::optional(std::move(style)) : std::nullopt};
    }

    // The "options" object fills the map first and the members are merged into it. Swapping the
    // two would drop the merged members, since this assignment replaces the whole map.
    parsed.options = json_to_option_map(request.find("options"));
    // An empty language is left out, so it cannot conflict with a language given in "options".
    if (language && !language->empty()) {
        check_option_conflict(parsed.options, "language", *language);
    }
    for (const OptionMember& entry : kTypedMembers) {
        const Value* value = present(request, entry.member);
        if (value == nullptr) {
            continue;
        }
        std::string text;
        if (entry.kind == MemberKind::text) {
            text = value->as_string();
        } else if (entry.kind == MemberKind::path) {
            // The resolved path is what gets compared. With base directory /srv, the member
            // "a.wav" gives "/srv/a.wav", so "a.wav" under the same name in "options" is a
            // conflict.
            text = resolve_request_path(base_dir, value->as_string()).string();
        } else {
            // "%f" prints six decimals, so 2.5 becomes "2.500000" and an entry in "options" must
            // hold exactly that text. The largest finite float needs 39 digits, a point and six
            // decimals, which with sign and terminator is 48 characters and fits the buffer.
            char printed[64];
            std::snprintf(printed, sizeof(printed), "%f", static_cast<double>(value->as_float()));
            text = printed;
        }
        check_option_conflict(parsed.options, entry.option, text);
    }
    for (const char* member : kScalarMembers) {
        copy_scalar_option(parsed.options, request, member, member);
    }
    // These two are read as strings, so a number here throws instead of being turned into text.
    for (const char* member : {"reference_text", "instruct"}) {
        if (const auto text = optional_string_member(request, member)) {
            check_option_conflict(parsed.options, member, *text);
        }
    }
    return parsed;
}

}  // namespace quorvel::server
