/*
 * Checks how a parsed contract document becomes runtime records: identity, capabilities and option
 * specs. The first tests hand an in-memory document straight to the single readers, so a failure
 * comes from the reader itself and not from document validation. The fixture tests go the whole
 * way instead: they write a contract to a temporary folder, open a ModelSpecResolutionScope that
 * names it as the override, and call read_model_runtime_contract by family. The scope has to be
 * alive during that call, since the call itself receives nothing but the family.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "contract_test_support.h"
#include "engine/io/json_value.h"
#include "engine/model_spec/model_contract.h"
#include "engine/model_spec/model_spec_context.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

namespace fs = std::filesystem;
using engine::testing::thrown_message;
using io::json::parse_json;
using io::json::Value;
using runtime::RunMode;
using runtime::VoiceTaskKind;
using ::testing::ElementsAre;

// A complete, valid schema-v1 contract; tests take members away or change them.
const char* const kContract = R"({
  "schema_version": 1,
  "family": "sense_asr",
  "display_name": "SenseVoice Small",
  "description": "Multilingual speech recognition.",
  "tasks": ["asr", "vad"],
  "modes": ["offline", "streaming"],
  "languages": ["auto", "en", "ja"],
  "capabilities": {"outputs": ["segments"], "inputs": ["speaker_reference"]},
  "packages": [{"id": "main", "files": ["model.gguf", "tokens.txt"]}],
  "sources": [
    {"id": "a", "files": {"vocab": "root:tokens.txt", "cmvn": {"source": "root:am.mvn"}},
     "tensors": {"weights": "root:model.gguf"}},
    {"id": "b", "files": {"again": "root:am.mvn"}, "optional_files": {"extra": "notes.txt"}}
  ],
  "options": {
    "request": [
      {"name": "language", "type": "enum", "values": ["auto", "en", "ja"], "description": "Spoken language.",
       "required": false, "default": "auto"}
    ],
    "session": [
      {"name": "weight_type", "type": "enum", "preset": "weight_type_conv", "description": "Storage.",
       "required": false},
      {"name": "threads", "type": "int", "description": "Threads.", "required": false, "min": 1, "max": null}
    ]
  }
})";

// Parses the text anew on each call, so an edit made for one case cannot reach the next. Without
// an edit the std::function is empty, and calling it would throw std::bad_function_call, hence the
// check.
Value contract(const std::function<void(Value&)>& edit = {}) {
    Value spec = parse_json(kContract);
    if (edit) edit(spec);
    return spec;
}

// Paths lose their "root:" prefix, while "notes.txt", which has none, is taken as it stands.
// Source "a" gives am.mvn and tokens.txt after sorting, although "vocab" is written first; source
// "b" repeats am.mvn, which is skipped, and adds its optional file.
TEST(ModelContractReader, identity_lists_each_file_once_in_first_seen_order) {
    const runtime::LoadedModelInfo info = read_model_identity(contract());
    EXPECT_EQ(info.family, "sense_asr");
    EXPECT_EQ(info.variant, "SenseVoice Small");
    EXPECT_EQ(info.description, "Multilingual speech recognition.");
    // Within one member the paths are sorted; across sources each path appears once.
    EXPECT_THAT(info.config_files, ElementsAre("am.mvn", "tokens.txt", "notes.txt"));
    // No tensors entry mentions tokens.txt, and am.mvn from "files" is absent here, so this list
    // follows the "files" of the package.
    EXPECT_THAT(info.weight_files, ElementsAre("model.gguf", "tokens.txt"));
}

// Modes are stated once for the whole contract, so each task carries the full list.
// "speaker_reference" under "inputs" sets its flag and "segments" under "outputs" sets the
// timestamp flag; no word in the document asks for style, so that flag stays false.
TEST(ModelContractReader, every_task_gets_every_mode_and_flags_come_from_capability_words) {
    const runtime::ModelCapabilities caps = parse_model_capabilities(contract());
    ASSERT_EQ(caps.tasks.size(), 2u);
    EXPECT_EQ(caps.tasks[0].task, VoiceTaskKind::Asr);
    EXPECT_EQ(caps.tasks[1].task, VoiceTaskKind::Vad);
    EXPECT_THAT(caps.tasks[1].modes, ElementsAre(RunMode::Offline, RunMode::Streaming));
    EXPECT_THAT(caps.languages, ElementsAre("auto", "en", "ja"));
    EXPECT_TRUE(caps.supports_speaker_reference);
    EXPECT_FALSE(caps.supports_style_condition);
    EXPECT_TRUE(caps.supports_timestamps);

    // The contract words differ from the enum names: "clone", "design" and "music" map to Clon,
    // Vdes and Gen. The short form "gen" is not accepted as a contract word, as the failure table
    // below shows.
    const Value clone =
        contract([](Value& spec) { spec.as_object().set("tasks", parse_json(R"(["clone", "design", "music"])")); });
    const auto kinds = parse_model_capabilities(clone).tasks;
    EXPECT_EQ(kinds[0].task, VoiceTaskKind::Clon);
    EXPECT_EQ(kinds[1].task, VoiceTaskKind::Vdes);
    EXPECT_EQ(kinds[2].task, VoiceTaskKind::Gen);
}

// Request options keep their bare name, while session options get the family in front, as in
// "sense_asr.weight_type". An enum's type text is its values joined with '|', taken either from
// "values" or from the named preset. The contract has no "load" list, which gives an empty result
// and no error.
TEST(ModelContractReader, options_are_scoped_typed_and_keep_their_json_texts) {
    ModelContract parsed;
    parse_option_contract(contract(), parsed);
    ASSERT_EQ(parsed.request_option_specs.size(), 1u);
    const OptionSpec& language = parsed.request_option_specs[0];
    EXPECT_EQ(language.name, "language");
    EXPECT_EQ(language.type_text, "auto|en|ja");
    // The default is kept as JSON text, so a string still has its quotes.
    EXPECT_EQ(language.default_json, "\"auto\"");
    ASSERT_EQ(parsed.session_option_specs.size(), 2u);
    EXPECT_EQ(parsed.session_option_specs[0].name, "sense_asr.weight_type");
    EXPECT_EQ(parsed.session_option_specs[0].type_text, "native|f32|f16");
    const OptionSpec& threads = parsed.session_option_specs[1];
    EXPECT_EQ(threads.type_text, "int");
    EXPECT_EQ(threads.min_json, "1");
    // A member that is present but null is kept as the text "null", whereas the absent "default"
    // of the same option leaves the optional empty. Code that reads these specs has to tell the
    // two apart.
    EXPECT_EQ(threads.max_json, "null");
    EXPECT_FALSE(threads.default_json.has_value());
    EXPECT_TRUE(parsed.load_option_specs.empty());
}

// Each case changes one member of the valid document and names the reader that should refuse it.
// The edit is applied outside thrown_message, so a message can come only from the reader under
// test.
TEST(ModelContractReader, missing_or_unknown_members_fail_with_their_messages) {
    struct Case {
        const char* label;
        std::function<void(Value&)> edit;
        std::function<void(const Value&)> read;
        std::string message;
    };
    auto identity = [](const Value& spec) { read_model_identity(spec); };
    auto capabilities = [](const Value& spec) { parse_model_capabilities(spec); };
    auto options = [](const Value& spec) {
        ModelContract parsed;
        parse_option_contract(spec, parsed);
    };
    // The returned lambda outlives this call, so it captures by value. Copying the two pointers is
    // enough because the arguments are string literals, which last for the whole program.
    auto set = [](const char* name, const char* json) {
        return [=](Value& spec) { spec.as_object().set(name, parse_json(json)); };
    };
    // A null "capabilities" or "options" is reported as a missing contract, while a wrong type
    // further down gives the plain message of the JSON accessor.
    const std::vector<Case> cases = {
        {"no description", set("description", "null"), identity, "json value is not a string"},
        {"codec task", set("tasks", R"(["codec"])"), capabilities, "unknown model spec task: codec"},
        {"gen short name", set("tasks", R"(["gen"])"), capabilities, "unknown model spec task: gen"},
        {"bad mode", set("modes", R"(["batch"])"), capabilities, "unknown model spec run mode: batch"},
        {"null capabilities", set("capabilities", "null"), capabilities, "model spec has no capabilities contract"},
        {"capability not a list", set("capabilities", R"({"outputs": "segments"})"), capabilities,
         "json value is not an array"},
        {"null options", set("options", "null"), options, "model spec has no options contract"},
        {"unknown preset", set("options", R"({"session": [{"name": "w", "type": "enum", "preset": "nope",
            "description": "d", "required": true}]})"),
         options, "unknown model spec option preset: nope"},
        {"enum without values", set("options", R"({"request": [{"name": "w", "type": "enum",
            "description": "d", "required": true}]})"),
         options, "missing required json key: values"},
    };
    for (const Case& c : cases) {
        const Value spec = contract(c.edit);
        EXPECT_EQ(thrown_message([&] { c.read(spec); }), c.message) << c.label;
    }
    // An absent member fails differently from a null one: null "description" above is "not a
    // string", and here the key itself is missing. The object is rebuilt without the member to get
    // that state.
    const Value full = contract();
    io::json::Object trimmed;
    for (const auto& [name, value] : full.as_object()) {
        if (name != "description") trimmed.insert(name, value);
    }
    EXPECT_EQ(thrown_message([&] { read_model_identity(Value::make_object(trimmed)); }),
              "missing required json key: description");
}

class RuntimeContractFileTest : public ::testing::Test {
protected:
    engine::testing::TempFolder folder_;
};

TEST_F(RuntimeContractFileTest, a_validated_override_contract_is_read_into_the_record) {
    Value spec = parse_json(test_support::kValidContract);
    // The shared contract has no "description", which the runtime record requires, so it is added
    // before the file is written.
    spec.as_object().set("description", Value::make_string("A demo model."));
    const fs::path override_file = folder_.write("demo.json", io::json::serialize_json(spec));
    const ModelSpecResolutionScope scope(override_file, folder_.path());
    const std::optional<ModelContract> parsed = read_model_runtime_contract("demo");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->info.variant, "Demo");
    EXPECT_THAT(parsed->info.weight_files, ElementsAre("model.gguf"));
    EXPECT_TRUE(parsed->request_option_names.count("language"));
    EXPECT_TRUE(parsed->session_option_names.count("demo.weight_type"));
    // This preset is "weight_type_full", which offers bf16 and q8_0 on top of the three types that
    // "weight_type_conv" gives in the test above.
    EXPECT_EQ(parsed->session_option_specs[0].type_text, "native|f32|f16|bf16|q8_0");
}

TEST_F(RuntimeContractFileTest, a_legacy_contract_gives_no_record_and_a_valid_one_needs_a_description) {
    // Without "schema_version" the document counts as legacy, and the reader answers with an empty
    // optional and does not throw. Callers must check the result before using it.
    const fs::path legacy = folder_.write("legacy.json", R"({"family": "demo", "sources": []})");
    {
        // The inner block ends this scope before the next one opens, so the second half starts
        // from the outer context and not from the legacy override.
        const ModelSpecResolutionScope scope(legacy, folder_.path());
        EXPECT_FALSE(read_model_runtime_contract("demo").has_value());
    }
    // Document validation ignores "description"; the runtime record requires it.
    const fs::path plain = folder_.write("plain.json", std::string(test_support::kValidContract));
    const ModelSpecResolutionScope scope(plain, folder_.path());
    EXPECT_EQ(thrown_message([] { read_model_runtime_contract("demo"); }), "missing required json key: description");
}

}  // namespace
}  // namespace engine::model_spec
