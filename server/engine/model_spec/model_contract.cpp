// Runtime reader of schema-v1 model contracts.
#include "engine/model_spec/model_contract.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/model_spec/model_spec_search.h"
#include "engine/model_spec/option_presets.h"

namespace engine::model_spec {
namespace {

using io::json::Value;
using runtime::RunMode;
using runtime::VoiceTaskKind;

// Matching is exact and case-sensitive, and a word outside the table throws. Several words may
// share a kind: "sfx", "edit", "music" and "audio_generation" all give Gen, so a contract listing
// both "sfx" and "music" ends up with two capabilities of the same kind.
VoiceTaskKind contract_task_kind(const std::string& word) {
    // Built once, on the first call. The string views stay valid because they point at string
    // literals.
    static const std::vector<std::pair<std::string_view, VoiceTaskKind>> kWords = {
        {"vad", VoiceTaskKind::Vad},   {"asr", VoiceTaskKind::Asr},   {"diar", VoiceTaskKind::Diar},
        {"sep", VoiceTaskKind::Sep},   {"sfx", VoiceTaskKind::Gen},   {"edit", VoiceTaskKind::Gen},
        {"music", VoiceTaskKind::Gen}, {"audio_generation", VoiceTaskKind::Gen},
        {"tts", VoiceTaskKind::Tts},   {"clone", VoiceTaskKind::Clon}, {"vc", VoiceTaskKind::Vc},
        {"s2s", VoiceTaskKind::S2s},   {"align", VoiceTaskKind::Align}, {"design", VoiceTaskKind::Vdes},
        {"speaker", VoiceTaskKind::Spk}, {"svc", VoiceTaskKind::Svc},   {"midi", VoiceTaskKind::Midi},
    };
    for (const auto& [text, kind] : kWords) {
        if (text == word) return kind;
    }
    throw std::runtime_error("unknown model spec task: " + word);
}

RunMode contract_run_mode(const std::string& word) {
    if (word == "offline") return RunMode::Offline;
    if (word == "streaming") return RunMode::Streaming;
    throw std::runtime_error("unknown model spec run mode: " + word);
}

// The path part of a resource reference "<root>:<path>"; a text without ':' is taken whole.
std::string reference_path_part(const std::string& reference) {
    // Only the first colon splits, so "weights:sub/a:b.bin" gives "sub/a:b.bin". A reference to a
    // root itself, such as "weights:", gives an empty text, which append_unique later drops.
    const std::size_t colon = reference.find(':');
    return colon == std::string::npos ? reference : reference.substr(colon + 1);
}

// The linear search keeps the list in order of first appearance, which a set would lose. Empty
// items are dropped here, so callers may pass them freely.
void append_unique(std::vector<std::string>& list, const std::string& item) {
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += separator;
        joined += items[i];
    }
    return joined;
}

// Takes the names as the specs hold them, so session and load names already carry their family
// prefix.
std::unordered_set<std::string> names_of(const std::vector<OptionSpec>& specs) {
    std::unordered_set<std::string> names;
    names.reserve(specs.size());
    for (const OptionSpec& spec : specs) names.insert(spec.name);
    return names;
}

// Absence gives no value, while a member that is present but null is still serialized, so the two
// cases stay distinguishable.
std::optional<std::string> json_text_of(const Value& declaration, std::string_view name) {
    const Value* member = declaration.find(name);
    if (!member) return std::nullopt;
    return io::json::serialize_json(*member);
}

}  // namespace

std::optional<ModelContract> read_model_runtime_contract(std::string_view family) {
    const Value spec = read_spec_json(family);
    // This test comes before any other member is read, so an older contract is turned away without
    // failing on members it may lack.
    if (!spec.find("schema_version")) return std::nullopt;
    ModelContract contract;
    contract.info = read_model_identity(spec);
    contract.capabilities = parse_model_capabilities(spec);
    // The specs must be filled before the three name sets below, which are derived from them and
    // would otherwise be empty.
    parse_option_contract(spec, contract);
    contract.request_option_names = names_of(contract.request_option_specs);
    contract.session_option_names = names_of(contract.session_option_specs);
    contract.load_option_names = names_of(contract.load_option_specs);
    return contract;
}

Value read_spec_json(std::string_view family) {
    return read_model_spec_json(resolve_model_contract_spec_path(family));
}

// The weight list takes package files first and tensor sources after them, without repeats. A
// package file "a.safetensors" that is also referenced as "weights:a.safetensors" is listed once,
// at its package position, because the reference loses its root id before the comparison.
runtime::LoadedModelInfo read_model_identity(const Value& spec) {
    runtime::LoadedModelInfo info;
    info.family = spec.at("family").as_string();
    info.variant = spec.at("display_name").as_string();
    info.description = spec.at("description").as_string();

    if (const Value* packages = spec.find("packages"); packages && !packages->is_null()) {
        for (const Value& package : packages->as_array()) {
            for (const Value& file : package.at("files").as_array()) append_unique(info.weight_files, file.as_string());
        }
    }
    if (const Value* sources = spec.find("sources")) {
        for (const Value& source : sources->as_array()) {
            // Required and optional files share one list, but each call sorts only its own batch,
            // so the required files of a source come before its optional ones.
            append_reference_paths(info.config_files, source.find("files"));
            append_reference_paths(info.config_files, source.find("optional_files"));
            append_reference_paths(info.weight_files, source.find("tensors"));
        }
    }
    return info;
}

// Gathers one group's paths, sorts them and only then appends them, so the result doesn't depend
// on the order of the object's members. References "r:z.json" and "r:c.json" are appended as
// "c.json", "z.json"; paths already in the list keep their earlier place.
void append_reference_paths(std::vector<std::string>& paths, const Value* member) {
    if (!member || member->is_null()) return;
    std::vector<std::string> collected;
    for (const auto& [name, reference] : member->as_object()) {
        if (reference.is_string()) {
            collected.push_back(reference_path_part(reference.string));
        } else if (const Value* source = reference.find("source")) {
            collected.push_back(reference_path_part(source->as_string()));
        } else {
            // An entry with neither a text nor a "source" adds an empty path, which append_unique
            // skips, so it leaves no trace in the result instead of failing.
            collected.emplace_back();
        }
    }
    std::sort(collected.begin(), collected.end());
    for (const std::string& path : collected) append_unique(paths, path);
}

runtime::ModelCapabilities parse_model_capabilities(const Value& spec) {
    const Value* capabilities = spec.find("capabilities");
    if (!capabilities || capabilities->is_null()) throw std::runtime_error("model spec has no capabilities contract");

    // Modes are declared once for the whole contract, so every task receives a copy of the same
    // list. Tasks "tts" and "clone" with modes "offline" and "streaming" give two capabilities
    // holding both modes each.
    std::vector<RunMode> modes;
    for (const std::string& word : required_string_list(spec, "modes")) modes.push_back(contract_run_mode(word));

    runtime::ModelCapabilities caps;
    for (const std::string& word : required_string_list(spec, "tasks")) {
        caps.tasks.push_back(runtime::TaskCapability{contract_task_kind(word), modes});
    }
    caps.languages = optional_string_list(spec, "languages");
    caps.supports_speaker_reference = capability_listed(*capabilities, "speaker_reference");
    // Either word is enough to set the flag; the same holds for timestamps below.
    caps.supports_style_condition =
        capability_listed(*capabilities, "style_control") || capability_listed(*capabilities, "emotion_control");
    caps.supports_timestamps =
        capability_listed(*capabilities, "word_timestamps") || capability_listed(*capabilities, "segments");
    return caps;
}

// The member names play no part: the word counts wherever it is listed. The search stops at the
// first hit, so members after it aren't looked at, and those before it must be arrays of strings.
bool capability_listed(const Value& capabilities, std::string_view word) {
    for (const auto& [name, listed] : capabilities.as_object()) {
        for (const Value& entry : listed.as_array()) {
            if (entry.as_string() == word) return true;
        }
    }
    return false;
}

// The "options" object itself is required, but a scope that is absent or null simply yields no
// specs. Request options keep their bare names, while session and load options are qualified by
// family: "seed" in family "abc" becomes "abc.seed".
void parse_option_contract(const Value& spec, ModelContract& contract) {
    const Value* options = spec.find("options");
    if (!options || options->is_null()) throw std::runtime_error("model spec has no options contract");
    const std::string& family = spec.at("family").as_string();
    auto scope = [&](std::string_view name, std::string_view prefix) -> std::vector<OptionSpec> {
        const Value* declarations = options->find(name);
        if (!declarations || declarations->is_null()) return {};
        return parse_option_declarations(*declarations, prefix);
    };
    contract.request_option_specs = scope("request", "");
    contract.session_option_specs = scope("session", family);
    contract.load_option_specs = scope("load", family);
}

std::vector<OptionSpec> parse_option_declarations(const Value& declarations, std::string_view prefix) {
    std::vector<OptionSpec> specs;
    for (const Value& declaration : declarations.as_array()) {
        OptionSpec spec;
        spec.name = declaration.at("name").as_string();
        if (!prefix.empty()) spec.name = std::string(prefix) + "." + spec.name;
        spec.type_text = declaration.at("type").as_string();
        // An enum's type text is replaced by its choices, so values "low" and "high" become
        // "low|high". A "preset" takes precedence, and "values" is then not read at all.
        if (spec.type_text == "enum") {
            if (const Value* preset = declaration.find("preset")) {
                spec.type_text = join(find_option_preset(preset->as_string()), "|");
            } else {
                spec.type_text = join(required_string_list(declaration, "values"), "|");
            }
        }
        spec.description = declaration.at("description").as_string();
        spec.required = declaration.at("required").as_bool();
        // The default and limits are kept as JSON text rather than converted, so one field type
        // serves every option type and a string "5" stays distinct from the number 5.
        spec.default_json = json_text_of(declaration, "default");
        spec.min_json = json_text_of(declaration, "min");
        spec.max_json = json_text_of(declaration, "max");
        specs.push_back(std::move(spec));
    }
    return specs;
}

// Leniency covers only the member itself: once it is an array, each element is still read as a
// string.
std::vector<std::string> optional_string_list(const Value& object, std::string_view name) {
    const Value* member = object.find(name);
    if (!member || !member->is_array()) return {};
    std::vector<std::string> strings;
    for (const Value& element : member->as_array()) strings.push_back(element.as_string());
    return strings;
}

std::vector<std::string> required_string_list(const Value& object, std::string_view name) {
    std::vector<std::string> strings;
    for (const Value& element : object.at(name).as_array()) strings.push_back(element.as_string());
    return strings;
}

}  // namespace engine::model_spec
