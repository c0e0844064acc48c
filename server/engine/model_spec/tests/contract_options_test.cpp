/*
 * Checks what validate_option_declaration reports for single option declarations and what
 * validate_dotted_option_name accepts. Each row of the main table is one declaration with its
 * scope and the full message expected under the path "P" and the family "sense_asr". The
 * expectations rest on the tables of option_presets.cpp as well: the preset rows need the values
 * of weight_type_full, and the rows with shared names such as "seed" need their registered types.
 * A change to those tables can therefore break rows here.
 */
#include "engine/model_spec/contract_options.h"

#include <gtest/gtest.h>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using test_support::json;

// The scope matters for the name rules: session and load options must be written without a dot,
// while a request option may carry the family's namespace. A valid declaration has the fault "no
// error"; any other text must match the thrown message in full, path included.
struct Case {
    const char* scope;
    const char* declaration;
    const char* fault;
};

// Most rows use the names "x" and "mode", which are not in the shared registry, so any type may be
// tried with them. A shared name is bound to its types: "seed" as float fails, while
// "duration_sec" as float_list passes because two types are registered for it. The registry
// compares the whole name, so "sense_asr.seed" is a different name and may be a string.
TEST(ContractOptions, declarations_report_their_first_fault) {
    // Bounds are inclusive: min 5 with max 5 passes and min 6 with max 5 fails; with min 1 and max
    // 16 a default of 0 or 17 is refused. Only a single number is compared, so a float_list
    // default of [5] passes with max 1, and elements of a list default are not checked for their
    // kind. An enum needs either a preset or values, never both, and its default must match one of
    // them exactly, case included. The row with preset "nope" on a string also lacks a
    // description, but the misplaced preset is reported first.
    const Case cases[] = {
        {"request",
         R"({"name": "num_beams", "type": "int", "required": false, "default": 4, "min": 1, "max": 16,
             "description": "Beam count"})",
         "no error"},
        {"request",
         R"({"name": "num_beams", "type": "int", "required": false, "default": 0, "min": 1, "max": 16,
             "description": "Beam count"})",
         "P.default: default is below min"},
        {"request",
         R"({"name": "num_beams", "type": "int", "required": false, "default": 17, "max": 16, "description": "d"})",
         "P.default: default exceeds max"},
        {"request", R"({"name": "num_beams", "type": "int", "required": false, "default": 2.5, "description": "d"})",
         "no error"},
        {"request", R"({"name": "num_beams", "type": "int", "required": false})",
         "P: missing required field 'description'"},
        {"request", R"({"name": "num_beams", "type": "int", "required": false, "description": ""})",
         "P.description: expected non-empty string"},
        {"request", R"(["name"])", "P: expected object"},
        {"request", R"({"type": "int"})", "P: missing required field 'name'"},
        {"session", R"({"name": "sense_asr.num_beams", "type": "int", "required": false, "description": "d"})",
         "P.name: session option must be local; the public key is derived as sense_asr.<name>"},
        {"load", R"({"name": "a.b", "type": "int", "required": false, "description": "d"})",
         "P.name: load option must be local; the public key is derived as sense_asr.<name>"},
        {"request", R"({"name": "sense_asr.num_beams", "type": "int", "required": false, "description": "d"})",
         "no error"},
        {"request", R"({"name": "sense_asr.a.b", "type": "int", "required": false, "description": "d"})", "no error"},
        {"request", R"({"name": "sense_asr.", "type": "int", "required": false, "description": "d"})",
         "P.name: dotted request option 'sense_asr.' must use namespace sense_asr.<name>"},
        {"request", R"({"name": "asr.num_beams", "type": "int", "required": false, "description": "d"})",
         "P.name: dotted request option 'asr.num_beams' must use namespace sense_asr.<name>"},
        {"request", R"({"name": ".num_beams", "type": "int", "required": false, "description": "d"})",
         "P.name: dotted request option '.num_beams' must use namespace sense_asr.<name>"},
        {"request", R"({"name": "x", "type": "integer", "required": false, "description": "d"})",
         "P.type: unknown option type 'integer'"},
        {"request", R"({"name": "x", "type": "Bool", "required": false, "description": "d"})",
         "P.type: unknown option type 'Bool'"},
        {"request", R"({"name": "seed", "type": "float", "required": false, "description": "d"})",
         "P.type: shared option 'seed' must use its registered type"},
        {"request", R"({"name": "duration_sec", "type": "float_list", "required": false, "description": "d"})",
         "no error"},
        {"request", R"({"name": "sense_asr.seed", "type": "string", "required": false, "description": "d"})",
         "no error"},
        {"session",
         R"({"name": "weight_type", "type": "enum", "preset": "weight_type_full", "default": "bf16",
             "required": false, "description": "d"})",
         "no error"},
        {"session",
         R"({"name": "weight_type", "type": "enum", "preset": "weight_type_full", "default": "q4_k",
             "required": false, "description": "d"})",
         "P.default: default is not in preset values"},
        {"session",
         R"({"name": "weight_type", "type": "enum", "preset": "nope", "required": false, "description": "d"})",
         "P.preset: unknown option preset 'nope'"},
        {"session",
         R"({"name": "weight_type", "type": "enum", "preset": "weight_type_full", "values": ["a"],
             "required": false, "description": "d"})",
         "P.values: enum options must use either preset or values, not both"},
        {"session", R"({"name": "mode", "type": "enum", "required": false, "description": "d"})",
         "P.values: enum option requires values or preset"},
        {"session", R"({"name": "mode", "type": "enum", "values": [], "required": false, "description": "d"})",
         "P.values: enum option values must not be empty"},
        {"session", R"({"name": "mode", "type": "enum", "values": ["a", ""], "required": false, "description": "d"})",
         "P.values[1]: expected non-empty string"},
        {"session", R"({"name": "mode", "type": "enum", "values": "a", "required": false, "description": "d"})",
         "P.values: expected array"},
        {"session",
         R"({"name": "mode", "type": "enum", "values": ["auto", "auto"], "default": "auto", "required": false,
             "description": "d"})",
         "no error"},
        {"session",
         R"({"name": "mode", "type": "enum", "values": ["auto"], "default": "AUTO", "required": false,
             "description": "d"})",
         "P.default: default is not in enum values"},
        {"request", R"({"name": "x", "type": "string", "values": ["auto"], "required": false, "description": "d"})",
         "P.values: values are allowed only for enum options"},
        {"request", R"({"name": "x", "type": "string", "preset": "nope", "min": 1, "required": false})",
         "P.preset: presets are allowed only for enum options"},
        {"request", R"({"name": "x", "type": "string", "preset": "", "required": false})",
         "P.preset: expected non-empty string"},
        {"request", R"({"name": "x", "type": "string", "default": null, "required": false, "description": "d"})",
         "P.default: use absent default instead of null"},
        {"request", R"({"name": "x", "type": "bool", "default": "true", "required": false, "description": "d"})",
         "P.default: expected bool default"},
        {"request", R"({"name": "x", "type": "float", "default": "1", "required": false, "description": "d"})",
         "P.default: expected numeric default"},
        {"request", R"({"name": "x", "type": "path", "default": 1, "required": false, "description": "d"})",
         "P.default: expected string default"},
        {"request",
         R"({"name": "x", "type": "path_list", "default": "ref.wav", "required": false, "description": "d"})",
         "P.default: expected array default"},
        {"request", R"({"name": "x", "type": "path_list", "default": [1, 2], "required": false, "description": "d"})",
         "no error"},
        {"request",
         R"({"name": "x", "type": "float_list", "default": [5], "min": 0, "max": 1, "required": false,
             "description": "d"})",
         "no error"},
        {"request", R"({"name": "x", "type": "string", "min": 0, "required": false, "description": "d"})",
         "P: min/max are allowed only for int or float options"},
        {"request", R"({"name": "x", "type": "int", "min": 5, "max": 5, "required": false, "description": "d"})",
         "no error"},
        {"request", R"({"name": "x", "type": "int", "min": 6, "max": 5, "required": false, "description": "d"})",
         "P.min: min must not exceed max"},
        {"request", R"({"name": "x", "type": "int", "min": "1", "required": false, "description": "d"})",
         "P.min: expected numeric min"},
        {"request", R"({"name": "x", "type": "int", "min": null, "required": false, "description": "d"})",
         "P.min: expected numeric min"},
        {"request", R"({"name": "x", "type": "int", "max": [], "required": false, "description": "d"})",
         "P.max: expected numeric max"},
        {"request", R"({"name": "x", "type": "int", "required": "yes", "description": "d"})",
         "P.required: expected bool"},
        {"request", R"({"name": "x", "type": "int", "description": "d"})", "P: missing required field 'required'"},
        {"request", R"({"name": "x", "type": "int", "required": true, "description": "d", "scope": 5})", "no error"},
    };
    // The family and the path are the same for all rows, so the expected texts can spell out
    // "sense_asr" and "P". EXPECT_EQ lets the loop go on after a failure, and the streamed
    // declaration shows which row it was.
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] { validate_option_declaration(json(c.declaration), "sense_asr", c.scope, "P"); }),
                  c.fault)
            << c.declaration;
    }
}

// The namespace rule applies only to names with a dot, so plain "num_beams" passes. The part
// before the dot must be the whole family name: the table above refuses "asr.num_beams" although
// "sense_asr" ends in "asr". Something must follow the dot, so "sense_asr." fails, but further
// dots are allowed, as in "sense_asr.a.b".
TEST(ContractOptions, dotted_names_must_use_the_family_namespace) {
    EXPECT_EQ(thrown_message([] { validate_dotted_option_name("num_beams", "sense_asr", "Q"); }), "no error");
    // The path given by the caller is used as it is, without ".name" added; the "P.name" in the
    // table above comes from the declaration check.
    EXPECT_EQ(thrown_message([] { validate_dotted_option_name("other.num_beams", "sense_asr", "Q"); }),
              "Q: dotted request option 'other.num_beams' must use namespace sense_asr.<name>");
    // Compared as sets, so the order does not matter, but adding or removing a scope must be
    // matched here.
    EXPECT_EQ(option_scope_names(), (KeywordSet{"load", "session", "request"}));
}

}  // namespace
}  // namespace engine::model_spec
