/*
 * Checks a parsed model contract member by member and stops at the first violation, reported with
 * its place in the document, such as "<label>.ui.tags". validate_model_spec is the entry: without
 * "schema_version" it checks just the family and the sources, and with version 1 it hands over to
 * validate_model_contract. There the order of steps matters, because earlier checks return what
 * later ones compare against: the tasks limit the capabilities, the declared options go to the
 * dependency check, and the package ids settle the recommended package. The document is never
 * changed, and the keyword tables are constants built on first use.
 */
#include "engine/model_spec/model_spec_validation.h"

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "engine/model_spec/contract_checks.h"
#include "engine/model_spec/contract_dependencies.h"
#include "engine/model_spec/contract_options.h"
#include "engine/model_spec/contract_packages.h"
#include "engine/model_spec/contract_sources.h"

namespace engine::model_spec {
namespace {

// Like the other tables below, a function-local static: it is built on the first call, which C++
// makes thread-safe, and lives until the program ends, so callers may pass its address on.
const KeywordSet& category_names() {
    static const KeywordSet words = {
        "asr", "tts", "voice_conversion", "audio_generation", "audio_tools", "speech_analysis", "community"};
    return words;
}

const KeywordSet& status_names() {
    static const KeywordSet words = {"supported", "community", "experimental", "wip", "unsupported"};
    return words;
}

const KeywordSet& task_names() {
    static const KeywordSet words = {"vad", "asr", "diar",  "sep",    "music",   "sfx", "edit",  "tts", "clone",
                                     "vc",  "s2s", "align", "design", "speaker", "svc", "codec", "midi"};
    return words;
}

const KeywordSet& mode_names() {
    static const KeywordSet words = {"offline", "streaming"};
    return words;
}

const KeywordSet& runtime_tag_names() {
    static const KeywordSet words = {"gguf", "stream", "server", "cuda", "vulkan", "metal", "cpu"};
    return words;
}

// Kept apart from the task and runtime names, which are spelled in lower case: the tag is "GGUF"
// here and "gguf" among the runtime tags.
const KeywordSet& ui_tag_names() {
    static const KeywordSet words = {"ASR", "TTS",   "Clone", "VC",   "Align",  "VAD",  "Diar", "Codec",
                                     "Sep", "Music", "SFX",   "Edit", "Design", "MIDI", "GGUF", "Stream"};
    return words;
}

// Task -> the capabilities it may declare; a task without an entry declares none.
const std::unordered_map<std::string, KeywordSet>& task_capabilities() {
    // Of the names in task_names only "speaker" has no row, so a capabilities entry for it is
    // refused even if the model lists that task. A new task needs a row here before a contract can
    // declare capabilities for it.
    static const std::unordered_map<std::string, KeywordSet> table = {
        {"asr", {"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"}},
        {"tts",
         {"speaker_reference", "voice_design", "emotion_control", "style_control", "multi_speaker", "long_form",
          "built_in_voices"}},
        {"clone", {"speaker_reference", "emotion_control", "style_control", "multi_speaker", "long_form"}},
        {"vc", {"speaker_reference", "singing"}},
        {"s2s", {"speaker_reference"}},
        {"svc", {"speaker_reference", "singing"}},
        {"align", {"word_timestamps"}},
        {"vad", {"speech_segments", "chunk_planning"}},
        {"diar", {"speaker_turns"}},
        {"sep", {"stems"}},
        {"midi", {"note_events", "midi_artifact"}},
        {"music", {"lyrics", "instrumental", "continuation", "style_control"}},
        {"sfx", {"prompt_generation"}},
        {"edit", {"prompt_editing", "inpaint"}},
        {"design", {"voice_design"}},
        {"codec", {"encode_decode"}},
    };
    return table;
}

// These are also the member names required in "options": a scope without options must still be
// present, as an empty array.
constexpr std::array<std::string_view, 3> kOptionScopes = {"request", "session", "load"};

// Used for contracts with and without a schema version. An empty array passes, since only the
// elements themselves are checked.
void validate_sources(const io::json::Value& document, const std::string& label) {
    const io::json::Value& sources = require_field(document, "sources", label);
    const std::string place = label + ".sources";
    if (!sources.is_array()) {
        raise_model_spec_error(place, "expected array");
    }
    const io::json::Value::Array& elements = sources.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        validate_resource_source(elements[i], element_place(place, i));
    }
}

// Keys must be among this contract's own tasks, not just known task names: with the tasks ["tts"],
// an entry "asr" fails at "<label>.capabilities.asr". A task may go without an entry, because the
// loop visits only what is declared.
void validate_capabilities(const io::json::Value& document, const std::string& label, const KeywordSet& tasks) {
    const io::json::Value& capabilities = require_field(document, "capabilities", label);
    const std::string place = label + ".capabilities";
    if (!capabilities.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    for (const auto& [task, declared] : capabilities.as_object()) {
        const std::string task_place = place + "." + task;
        if (!tasks.contains(task)) {
            raise_model_spec_error(task_place, "capability key must be one of this model's tasks");
        }
        const auto row = task_capabilities().find(task);
        // Must come before the row is used below, as `row` then points past the table's end.
        if (row == task_capabilities().end()) {
            raise_model_spec_error(task_place, "task does not define typed capabilities");
        }
        validate_unique_string_array(declared, &row->second, task_place, "capability");
    }
}

// Works in two passes over the same scopes: the first validates every declaration, the second
// collects the names that validate_dependencies needs. Nothing is collected from a contract whose
// declarations fail.
DeclaredOptionsByScope validate_options(const io::json::Value& document, const std::string& label,
                                        const std::string& family) {
    const io::json::Value& options = require_field(document, "options", label);
    const std::string place = label + ".options";
    if (!options.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    for (const std::string_view scope : kOptionScopes) {
        const io::json::Value& declarations = require_field(options, scope, place);
        const std::string scope_place = place + "." + std::string(scope);
        if (!declarations.is_array()) {
            raise_model_spec_error(scope_place, "expected array");
        }
        const io::json::Value::Array& elements = declarations.as_array();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            validate_option_declaration(elements[i], family, scope, element_place(scope_place, i));
        }
    }
    DeclaredOptionsByScope declared;
    for (const std::string_view scope : kOptionScopes) {
        const std::string scope_place = place + "." + std::string(scope);
        // Indexing creates the entry even if the scope declares no options, so the result holds
        // all three scopes.
        DeclaredOptionNames& names = declared[std::string(scope)];
        // The pointer from find can be used unchecked because the first pass has already required
        // this scope and made sure that it is an array.
        const io::json::Value::Array& elements = options.find(scope)->as_array();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const std::string element_at = element_place(scope_place, i);
            if (!elements[i].is_object()) {
                raise_model_spec_error(element_at, "expected object");
            }
            const std::string name =
                require_non_empty_string(require_field(elements[i], "name", element_at), element_at + ".name");
            names.names.insert(name);
            // Request options are public under their bare name, session and load options with the
            // family in front: for the family "abc", the option "chunk" is "chunk" in the request
            // scope and "abc.chunk" in the other two.
            names.public_keys.insert(scope == "request" ? name : family + "." + name);
        }
    }
    return declared;
}

// Requires at least one package, distinct ids and exactly one default. The returned ids are what
// validate_ui accepts as the recommended package.
KeywordSet validate_packages(const io::json::Value& document, const std::string& label,
                             PackageDefaultsDownload defaults_download) {
    const io::json::Value& packages = require_field(document, "packages", label);
    const std::string place = label + ".packages";
    if (!packages.is_array()) {
        raise_model_spec_error(place, "expected array");
    }
    const io::json::Value::Array& elements = packages.as_array();
    if (elements.empty()) {
        raise_model_spec_error(place, "packages must not be empty");
    }
    KeywordSet ids;
    bool default_seen = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string package_place = element_place(place, i);
        const PackageCheckResult package = validate_package(elements[i], package_place, defaults_download);
        if (!ids.insert(package.id).second) {
            raise_model_spec_error(package_place + ".id", "duplicate package id '" + package.id + "'");
        }
        if (package.is_default) {
            // A second default is refused at its own position: with defaults at indexes 0 and 2,
            // the error names the element at index 2. Having no default can only be known after
            // the loop, so that error names the whole array.
            if (default_seen) {
                raise_model_spec_error(package_place + ".default", "only one package can be default");
            }
            default_seen = true;
        }
    }
    if (!default_seen) {
        raise_model_spec_error(place, "one package must be marked default");
    }
    return ids;
}

// "recommended_package", "tags" and "docs" are required, while "min_vram_gb" and "summary" are
// checked only if present. The recommended package must exist but need not be the default one.
void validate_ui(const io::json::Value& document, const std::string& label, const KeywordSet& package_ids) {
    const io::json::Value& ui = require_field(document, "ui", label);
    const std::string place = label + ".ui";
    if (!ui.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string recommended_place = place + ".recommended_package";
    const std::string recommended =
        require_non_empty_string(require_field(ui, "recommended_package", place), recommended_place);
    if (!package_ids.contains(recommended)) {
        raise_model_spec_error(recommended_place, "unknown package '" + recommended + "'");
    }
    if (const io::json::Value* vram = ui.find("min_vram_gb"); vram != nullptr && !vram->is_number()) {
        raise_model_spec_error(place + ".min_vram_gb", "expected number");
    }
    validate_string_array(require_field(ui, "tags", place), &ui_tag_names(), place + ".tags", "UI tag");
    validate_string_array(require_field(ui, "docs", place), nullptr, place + ".docs", "doc path");
    if (const io::json::Value* summary = ui.find("summary")) {
        require_non_empty_string(*summary, place + ".summary");
    }
}

}  // namespace

void validate_model_spec(const io::json::Value& document, const std::string& label) {
    if (!document.is_object()) {
        raise_model_spec_error(label, "expected object");
    }
    // The presence of this member decides which rules apply, so a contract that has it is never
    // judged by the shorter check at the end, whatever its value.
    if (const io::json::Value* version = document.find("schema_version")) {
        // The type is tested before the number is read. Both 1 and 1.0 pass; 2 or the text "1"
        // ends at "expected 1" below.
        if (version->is_number()) {
            // A fraction is refused by the JSON value's own integer access, whose message stays unwrapped.
            if (!std::isfinite(version->number) || std::floor(version->number) != version->number) {
                version->as_int64();
            }
            if (version->number == 1.0) {
                validate_model_contract(document, label);
                // The shorter check below is not needed after this, as validate_model_contract
                // checks the family and the sources itself.
                return;
            }
        }
        raise_model_spec_error(label + ".schema_version", "expected 1");
    }
    // The check for contracts without a version: further members are neither required nor looked
    // at.
    require_non_empty_string(require_field(document, "family", label), label + ".family");
    validate_sources(document, label);
}

// Relies on validate_model_spec for the tests that the document is an object and that its version
// is 1; neither is repeated here.
void validate_model_contract(const io::json::Value& document, const std::string& label) {
    const std::string family = require_non_empty_string(require_field(document, "family", label), label + ".family");
    require_non_empty_string(require_field(document, "display_name", label), label + ".display_name");
    const std::string category_place = label + ".category";
    parse_enum_keyword(require_non_empty_string(require_field(document, "category", label), category_place),
                       category_names(), "category", category_place);
    const std::string status_place = label + ".status";
    parse_enum_keyword(require_non_empty_string(require_field(document, "status", label), status_place), status_names(),
                       "status", status_place);
    // The set is kept because validate_capabilities accepts only these tasks as keys.
    const KeywordSet tasks =
        validate_unique_string_array(require_field(document, "tasks", label), &task_names(), label + ".tasks", "task");
    validate_unique_string_array(require_field(document, "modes", label), &mode_names(), label + ".modes", "mode");
    // Languages get no keyword table, unlike tasks and modes, so this file sets no list of
    // permitted names.
    validate_unique_string_array(require_field(document, "languages", label), nullptr, label + ".languages",
                                 "language");

    const io::json::Value& runtime = require_field(document, "runtime", label);
    const std::string runtime_place = label + ".runtime";
    if (!runtime.is_object()) {
        raise_model_spec_error(runtime_place, "expected object");
    }
    validate_string_array(require_field(runtime, "tags", runtime_place), &runtime_tag_names(), runtime_place + ".tags",
                          "runtime tag");

    validate_capabilities(document, label, tasks);
    const DeclaredOptionsByScope declared = validate_options(document, label, family);

    const io::json::Value* defaults = document.find("package_defaults");
    // Records only whether shared download defaults are there, because validate_package is told so
    // for every package. Their content is checked just below, before the packages, so a mistake in
    // the defaults is reported at "package_defaults.download" and not at some package.
    const PackageDefaultsDownload defaults_download = defaults != nullptr && has_member(*defaults, "download")
                                                          ? PackageDefaultsDownload::present
                                                          : PackageDefaultsDownload::absent;
    if (defaults != nullptr) {
        const std::string defaults_place = label + ".package_defaults";
        if (!defaults->is_object()) {
            raise_model_spec_error(defaults_place, "expected object");
        }
        if (const io::json::Value* download = defaults->find("download")) {
            validate_download(*download, defaults_place + ".download");
        }
    }
    const KeywordSet package_ids = validate_packages(document, label, defaults_download);

    // Has to follow validate_options, which supplies the declared names of each scope.
    validate_dependencies(require_field(document, "dependencies", label), family, declared, label + ".dependencies");
    validate_ui(document, label, package_ids);
    validate_sources(document, label);
}

}  // namespace engine::model_spec
