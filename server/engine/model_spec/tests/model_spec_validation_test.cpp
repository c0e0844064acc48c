/*
 * Feeds whole JSON documents to validate_model_spec and compares the text of the thrown error, or
 * "no error", with an exact expected string. Most contract cases start from kValidContract, which
 * contract_with parses afresh and changes at one member, so that the fault under test is the first
 * one the validator meets. document_fault then runs the validator and hands back its message. The
 * tables thus pin the wording and path of a fault as well as the order of the checks: where a
 * document has two faults, the expected text tells which one has to be found first.
 */
#include "engine/model_spec/model_spec_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using io::json::Value;
using test_support::json;
using test_support::kValidContract;
using test_support::remove_member;

// The validator puts this label in front of its own messages and the member path follows without a
// space, so a fault in family reads "model spec '/specs/demo.json'.family: ..." while a fault of
// the top object has just the colon after the label.
const std::string kLabel = "model spec '/specs/demo.json'";

// Yields "no error" when the validator returns normally, so accepted and refused documents go
// through the same string comparison.
std::string document_fault(const Value& document) {
    return thrown_message([&] { validate_model_spec(document, kLabel); });
}

// The valid contract with one member of `object_path` (members joined by ".", empty for the top)
// replaced by a value, or removed when `value_json` is null.
Value contract_with(const std::string& object_path, const char* member, const char* value_json) {
    // Parsed anew on each call, so an edit made for one case can't leak into the next.
    Value document = json(kValidContract);
    Value* object = &document;
    std::size_t begin = 0;
    // An empty path skips the loop and leaves the pointer on the top object. For "ui", find
    // returns npos, which min cuts to 2; the member "ui" is looked up, begin becomes 3 and the
    // loop ends.
    while (begin < object_path.size()) {
        const std::size_t end = std::min(object_path.find('.', begin), object_path.size());
        // Each name in the path must exist in the valid contract and hold an object, since the
        // pointer found here is used for the next step or for the edit below.
        object = object->as_object().find(object_path.substr(begin, end - begin));
        begin = end + 1;
    }
    // A null pointer and the text "null" are different requests: the first takes the member out,
    // the second stores a JSON null, as the min_vram_gb row does to get a type fault instead of a
    // missing field.
    if (value_json == nullptr) {
        remove_member(*object, member);
    } else {
        object->as_object().set(member, json(value_json));
    }
    return document;
}

// The baseline for the single-edit tests below: if the untouched contract had a fault of its own,
// that fault could hide the one a row is after.
TEST(ModelSpecValidation, the_valid_contract_passes) {
    EXPECT_EQ(document_fault(json(kValidContract)), "no error");
}

// The presence of schema_version makes the choice. Without it a document needs just a valid family
// and sources, and a wrong "tasks": 5 passes unnoticed; with it the value must equal 1 and the
// full contract applies.
TEST(ModelSpecValidation, top_level_decides_between_contract_and_legacy_spec) {
    struct Case {
        const char* document;
        std::string fault;
    };
    // A null or a string version counts as present and is refused, not treated as legacy. 1.0 is
    // read as the integer 1, so that row moves on to the contract checks and stops at
    // display_name, whereas 1.5 fails in the number conversion, whose message carries no label.
    const Case cases[] = {
        {"[]", kLabel + ": expected object"},
        {R"({"family": "demo", "sources": []})", "no error"},
        {R"({"family": "demo", "sources": [], "tasks": 5, "anything": null})", "no error"},
        {R"({"family": "demo"})", kLabel + ": missing required field 'sources'"},
        {R"({"family": "", "sources": []})", kLabel + ".family: expected non-empty string"},
        {R"({"sources": []})", kLabel + ": missing required field 'family'"},
        {R"({"family": "demo", "sources": {}})", kLabel + ".sources: expected array"},
        {R"({"family": "demo", "sources": [{"format": "x", "roots": {}}]})",
         kLabel + ".sources[0].format: unknown format 'x'"},
        {R"({"schema_version": 2, "family": "demo", "sources": []})", kLabel + ".schema_version: expected 1"},
        {R"({"schema_version": "1", "family": "demo", "sources": []})", kLabel + ".schema_version: expected 1"},
        {R"({"schema_version": null, "family": "demo", "sources": []})", kLabel + ".schema_version: expected 1"},
        {R"({"schema_version": 1.5, "family": "demo", "sources": []})", "json number is not an integer"},
        {R"({"schema_version": 1.0, "family": "demo", "sources": []})",
         kLabel + ": missing required field 'display_name'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(document_fault(json(c.document)), c.fault) << c.document;
    }
}

// Each row breaks or varies one member; rows expecting "no error" mark what the validator
// tolerates, such as extra members in runtime and ui, repeated runtime tags or a negative
// min_vram_gb.
TEST(ModelSpecValidation, contract_members_report_their_first_fault_with_its_path) {
    struct Case {
        const char* object;
        const char* member;
        const char* value;  // null: removed
        const char* fault;  // after the label
    };
    // List items are checked from the front: ["asr", "foo", "asr"] stops at the unknown task in
    // index 1 and never gets to the duplicate in index 2. An edit can also surface elsewhere:
    // setting tasks to ["speaker"] is valid in itself but orphans the contract's asr capability,
    // so the fault names capabilities.asr.
    const Case cases[] = {
        {"", "family", R"("")", ".family: expected non-empty string"},
        {"", "family", "7", ".family: expected non-empty string"},
        {"", "display_name", nullptr, ": missing required field 'display_name'"},
        {"", "category", R"("tools")", ".category: unknown category 'tools'"},
        {"", "status", R"("Supported")", ".status: unknown status 'Supported'"},
        {"", "tasks", "[]", ".tasks: task array must not be empty"},
        {"", "tasks", R"(["asr", "tts", "asr"])", ".tasks[2]: duplicate task 'asr'"},
        {"", "tasks", R"(["asr", "foo", "asr"])", ".tasks[1]: unknown task 'foo'"},
        {"", "tasks", R"(["asr", ""])", ".tasks[1]: expected non-empty string"},
        {"", "modes", R"(["offline", "batch"])", ".modes[1]: unknown mode 'batch'"},
        {"", "languages", R"(["en", "any text"])", "no error"},
        {"", "languages", R"(["en", "en"])", ".languages[1]: duplicate language 'en'"},
        {"runtime", "tags", "[]", "no error"},
        {"runtime", "tags", R"(["cpu", "cpu"])", "no error"},
        {"runtime", "tags", nullptr, ".runtime: missing required field 'tags'"},
        {"runtime", "tags", R"(["CPU"])", ".runtime.tags[0]: unknown runtime tag 'CPU'"},
        {"runtime", "extra", "5", "no error"},
        {"", "runtime", "[]", ".runtime: expected object"},
        {"", "capabilities", "{}", "no error"},
        {"", "capabilities", R"({"tts": ["long_form"]})",
         ".capabilities.tts: capability key must be one of this model's tasks"},
        {"", "tasks", R"(["speaker"])", ".capabilities.asr: capability key must be one of this model's tasks"},
        {"", "capabilities", R"({"vad": []})", ".capabilities.vad: capability array must not be empty"},
        {"", "capabilities", R"({"asr": ["voice_design"]})", ".capabilities.asr[0]: unknown capability 'voice_design'"},
        {"", "options", R"({"request": [], "session": []})", ".options: missing required field 'load'"},
        {"", "options", R"({"request": [], "session": [], "load": []})", "no error"},
        {"", "options", R"({"request": {}, "session": [], "load": []})", ".options.request: expected array"},
        {"", "options", R"({"request": [], "session": [{"name": "a.b"}], "load": []})",
         ".options.session[0].name: session option must be local; the public key is derived as demo.<name>"},
        {"", "package_defaults", "[]", ".package_defaults: expected object"},
        {"", "package_defaults", R"({"download": {"kind": "git"}})",
         ".package_defaults.download.kind: unknown download kind 'git'"},
        {"", "packages", "[]", ".packages: packages must not be empty"},
        {"", "packages", "{}", ".packages: expected array"},
        {"", "dependencies", nullptr, ": missing required field 'dependencies'"},
        {"", "dependencies", "{}", ".dependencies: expected array"},
        {"", "dependencies",
         R"([{"kind": "model", "family": "x", "scope": "session", "option": "weight_type", "required": false,
              "required_when": [{"scope": "session", "option_key": "demo.weight_type", "equals": "f16"}]}])",
         "no error"},
        {"", "dependencies",
         R"([{"kind": "model", "family": "x", "scope": "session", "option": "language", "required": true}])",
         ".dependencies[0].option: dependency option 'language' is not declared in options.session"},
        {"ui", "recommended_package", R"("x")", ".ui.recommended_package: unknown package 'x'"},
        {"ui", "min_vram_gb", "-3", "no error"},
        {"ui", "min_vram_gb", R"("8")", ".ui.min_vram_gb: expected number"},
        {"ui", "min_vram_gb", "null", ".ui.min_vram_gb: expected number"},
        {"ui", "tags", R"(["asr"])", ".ui.tags[0]: unknown UI tag 'asr'"},
        {"ui", "docs", nullptr, ".ui: missing required field 'docs'"},
        {"ui", "summary", R"("")", ".ui.summary: expected non-empty string"},
        {"ui", "extra", "{}", "no error"},
        {"", "description", "5", "no error"},
        {"", "sources", "[]", "no error"},
        {"", "sources", nullptr, ": missing required field 'sources'"},
        {"", "sources", R"([{"format": "gguf", "roots": {}, "files": {"x": "model:x"}}])",
         ".sources[0].files.x: unknown root 'model'"},
    };
    for (const Case& c : cases) {
        // The label is added to real faults only; "no error" comes from the helper and has to stay
        // bare to match.
        const std::string expected = std::string(c.fault) == "no error" ? "no error" : kLabel + c.fault;
        EXPECT_EQ(document_fault(contract_with(c.object, c.member, c.value)), expected) << c.object << " " << c.member;
    }
}

TEST(ModelSpecValidation, package_ids_and_the_default_are_checked_across_packages) {
    // Complete in itself, with its own download and the default mark, so the faults in the
    // two-package rows stem from the second package.
    const std::string first = R"({"id": "a", "display_name": "A", "format": "gguf", "precision": "f16",
        "target_directory": "a", "files": ["a.gguf"], "default": true, "download": {"kind": "unsupported",
        "reason": "r"}})";
    const auto packages = [&](const std::string& second) { return "[" + first + ", " + second + "]"; };
    // Has no download of its own and so depends on package_defaults. With defaults of "{}" the
    // missing download is reported although this is also a second default, which shows that the
    // download is checked first.
    const std::string second_default = R"({"id": "b", "display_name": "B", "format": "gguf", "precision": "f16",
        "target_directory": "b", "files": ["b.gguf"], "default": true})";
    // Repeats both the id and the default mark of the first package; the expected message shows
    // that the id is compared before the defaults are counted.
    const std::string second_same_id = R"({"id": "a", "display_name": "B", "format": "gguf", "precision": "f16",
        "target_directory": "b", "files": ["b.gguf"], "default": true})";
    struct Case {
        std::string packages;
        const char* defaults;
        std::string fault;
    };
    const Case cases[] = {
        {packages(second_default), R"({"download": {"kind": "unsupported", "reason": "r"}})",
         kLabel + ".packages[1].default: only one package can be default"},
        {packages(second_same_id), R"({"download": {"kind": "unsupported", "reason": "r"}})",
         kLabel + ".packages[1].id: duplicate package id 'a'"},
        {packages(second_default), "{}",
         kLabel + ".packages[1].download: missing package download and "
                  "package_defaults.download"},
        {"[" + std::string(R"({"id": "q8", "display_name": "Q8", "format": "gguf", "precision": "q8_0",
            "target_directory": "d", "files": ["m.gguf"], "download": {"kind": "unsupported", "reason": "r"}})") +
             "]",
         "{}", kLabel + ".packages: one package must be marked default"},
    };
    for (const Case& c : cases) {
        Value document = contract_with("", "packages", c.packages.c_str());
        // Replaced in each row, so the result doesn't depend on what package_defaults the valid
        // contract holds.
        document.as_object().set("package_defaults", json(c.defaults));
        EXPECT_EQ(document_fault(document), c.fault) << c.packages;
    }
}

TEST(ModelSpecValidation, an_invalid_package_default_download_is_reported_before_the_packages) {
    // An empty packages array is a fault too, so the document holds two and the message reveals
    // which check runs first.
    Value document = contract_with("", "packages", "[]");
    document.as_object().set("package_defaults", json(R"({"download": {"kind": "nope"}})"));
    EXPECT_EQ(document_fault(document), kLabel + ".package_defaults.download.kind: unknown download kind 'nope'");
}

}  // namespace
}  // namespace engine::model_spec
