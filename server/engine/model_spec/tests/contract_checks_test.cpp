/*
 * Pins the exact messages and JSON paths of the basic checks for fields, strings, keywords and
 * string arrays. Each test parses a small JSON text, runs one check under a short label and
 * compares the whole text that thrown_message gives back, which is "no error" when nothing was
 * thrown. A change of wording, path or check order therefore fails here.
 */
#include "engine/model_spec/contract_checks.h"

#include <gtest/gtest.h>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using test_support::json;

// A nested place, to show that an element fault appends its index directly to the path, as in
// "tasks[1]".
const std::string kPlace = "model spec 'demo.json'.tasks";

// A missing field has no place of its own, so the path is that of the enclosing object and the
// message carries the name. An array in place of the object gives the same message, and a null
// member counts as present.
TEST(ContractChecks, required_field_is_reported_at_the_object) {
    EXPECT_EQ(thrown_message([] { require_field(json("[1]"), "family", "L"); }), "L: missing required field 'family'");
    EXPECT_EQ(thrown_message([] { require_field(json("{}"), "family", "L.ui"); }),
              "L.ui: missing required field 'family'");
    EXPECT_TRUE(require_field(json(R"({"family": null})"), "family", "L").is_null());
}

TEST(ContractChecks, non_empty_string_rejects_other_kinds_and_the_empty_text) {
    for (const char* text : {"7", "\"\"", "null", "[\"a\"]"}) {
        EXPECT_EQ(thrown_message([&] { require_non_empty_string(json(text), "L.family"); }),
                  "L.family: expected non-empty string")
            << text;
    }
    EXPECT_EQ(require_non_empty_string(json("\"x\""), "L"), "x");
}

TEST(ContractChecks, keyword_lists_are_case_sensitive) {
    const KeywordSet statuses = {"supported", "community"};
    // The noun "status" and the path are separate arguments, so the message can name the kind of
    // keyword whatever the path is.
    EXPECT_EQ(thrown_message([&] { parse_enum_keyword("Supported", statuses, "status", "L.status"); }),
              "L.status: unknown status 'Supported'");
    EXPECT_EQ(thrown_message([&] { parse_enum_keyword("supported", statuses, "status", "L.status"); }), "no error");
}

TEST(ContractChecks, string_arrays_report_the_first_fault_with_its_index) {
    const KeywordSet tasks = {"asr", "tts"};
    struct Case {
        const char* array;
        const char* fault;
    };
    // Without a keyword set the plain check accepts any non-empty strings, and both an empty array
    // and repeated elements pass.
    const Case plain[] = {
        {"[]", "no error"},
        {R"(["a", "a"])", "no error"},
        {R"(["a", 3])", "model spec 'demo.json'.tasks[1]: expected non-empty string"},
        {R"("a")", "model spec 'demo.json'.tasks: expected array"},
    };
    for (const Case& c : plain) {
        EXPECT_EQ(thrown_message([&] { validate_string_array(json(c.array), nullptr, kPlace, "task"); }), c.fault)
            << c.array;
    }
    // Elements are judged in order: in ["asr", "foo", "asr"] the unknown word at index 1 is
    // reported before the repeat at index 2 is reached.
    const Case unique[] = {
        {"[]", "model spec 'demo.json'.tasks: task array must not be empty"},
        {R"(["asr", "tts", "asr"])", "model spec 'demo.json'.tasks[2]: duplicate task 'asr'"},
        {R"(["asr", "foo", "asr"])", "model spec 'demo.json'.tasks[1]: unknown task 'foo'"},
        {R"(["asr", ""])", "model spec 'demo.json'.tasks[1]: expected non-empty string"},
        {R"(["tts", "asr"])", "no error"},
    };
    for (const Case& c : unique) {
        EXPECT_EQ(thrown_message([&] { validate_unique_string_array(json(c.array), &tasks, kPlace, "task"); }), c.fault)
            << c.array;
    }
    // The result is a set, so it equals tasks although the array lists them the other way round.
    EXPECT_EQ(validate_unique_string_array(json(R"(["tts", "asr"])"), &tasks, kPlace, "task"), tasks);
}

// Presence is separate from value: a null member is there, so a caller can refuse it instead of
// treating it as left out. A string element of an array is not a member.
TEST(ContractChecks, has_member_counts_null_members_and_only_objects) {
    EXPECT_TRUE(has_member(json(R"({"download": null})"), "download"));
    EXPECT_FALSE(has_member(json(R"(["download"])"), "download"));
    EXPECT_FALSE(has_member(json("{}"), "download"));
}

}  // namespace
}  // namespace engine::model_spec
