/*
 * Checks how JSON request members become the text options and typed settings of a run. Values of
 * all kinds turn into text by one rule, which the option map applies to each member of an object.
 * Booleans and the busy timeout are read more strictly: a value of the wrong type is refused with
 * a message that names the member, instead of falling back to a default.
 */
#include "app/option_map.h"

#include <gtest/gtest.h>

#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

namespace json = engine::io::json;
using engine::testing::thrown_message;

std::string option_text(std::string_view json_text) {
    return option_text_from_json(json::parse_json(json_text));
}

TEST(OptionMap, json_values_become_option_text_by_one_rule) {
    // Strings lose their quotes, while arrays and objects stay JSON text. Whole numbers drop the
    // fraction, so 42.0 and 42 give the same option. 10^15 is still written out in full, but 1e16
    // takes an exponent, and negative zero keeps its sign.
    const std::pair<const char*, const char*> cases[] = {
        {"42", "42"},
        {"42.0", "42"},
        {"\"42\"", "42"},
        {"42.5", "42.5"},
        {"true", "true"},
        {"false", "false"},
        {"[1,2]", "[1,2]"},
        {"{\"a\":1}", "{\"a\":1}"},
        {"null", "null"},
        {"1e16", "1e+16"},

        {"-0", "-0"},
        {"-7", "-7"},
        {"1000000000000000", "1000000000000000"},
        {"0.7", "0.7"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(option_text(input), expected) << input;
    }
}

TEST(OptionMap, option_map_accepts_nothing_null_or_an_object_only) {
    // A null pointer stands for a member that is absent, and it gives the same empty map as a JSON
    // null. An empty array is refused even though it holds nothing.
    EXPECT_TRUE(json_to_option_map(nullptr).empty());
    const json::Value null_value = json::parse_json("null");
    EXPECT_TRUE(json_to_option_map(&null_value).empty());
    const json::Value object = json::parse_json(R"({"calm": true, "steps": 8})");
    const OptionMap options = json_to_option_map(&object);
    EXPECT_EQ(options.at("calm"), "true");
    EXPECT_EQ(options.at("steps"), "8");
    const json::Value array = json::parse_json("[]");
    EXPECT_EQ(thrown_message([&] { json_to_option_map(&array); }), "json value is not an object");
}

TEST(OptionMap, boolean_members_accept_booleans_and_four_exact_strings) {
    // An absent member and a null both read as false.
    const std::pair<const char*, bool> accepted[] = {
        {"{}", false},
        {R"({"stream":null})", false},
        {R"({"stream":true})", true},
        {R"({"stream":"1"})", true},
        {R"({"stream":"true"})", true},
        {R"({"stream":"0"})", false},
        {R"({"stream":"false"})", false},
    };
    for (const auto& [input, expected] : accepted) {
        EXPECT_EQ(json_bool_field(json::parse_json(input), "stream"), expected) << input;
    }
    // The number 1 is refused although the string "1" is accepted, and the strings are
    // case-sensitive.
    for (const char* refused : {R"({"stream":1})", R"({"stream":"True"})", R"({"stream":[]})"}) {
        EXPECT_EQ(thrown_message([&] { json_bool_field(json::parse_json(refused), "stream"); }),
                  "stream must be a boolean")
            << refused;
    }
}

TEST(OptionMap, request_busy_timeout_is_a_whole_non_negative_32_bit_number) {
    // Absent and 0 are different results: no value means the request said nothing, while 0 is a
    // value it gave.
    EXPECT_FALSE(request_busy_timeout(json::parse_json("{}")).has_value());
    EXPECT_EQ(request_busy_timeout(json::parse_json(R"({"busy_timeout_ms":0})")), 0);
    EXPECT_EQ(request_busy_timeout(json::parse_json(R"({"busy_timeout_ms":1500})")), 1500);
    // The largest 32-bit signed value is still accepted, so the upper limit is inclusive.
    EXPECT_EQ(request_busy_timeout(json::parse_json(R"({"busy_timeout_ms":2147483647})")), 2147483647);
    EXPECT_EQ(thrown_message([] { request_busy_timeout(json::parse_json(R"({"busy_timeout_ms":-1})")); }),
              "busy_timeout_ms must be >= 0 (0 means no client-side bound)");
    // Taken as 0, any of these would remove the bound the client asked for.
    for (const char* body : {R"({"busy_timeout_ms":"100"})", R"({"busy_timeout_ms":"1"})", R"({"busy_timeout_ms":true})",
                             R"({"busy_timeout_ms":null})", R"({"busy_timeout_ms":[5]})", R"({"busy_timeout_ms":2.5})",
                             R"({"busy_timeout_ms":-0.5})", R"({"busy_timeout_ms":1e400})"}) {
        EXPECT_EQ(thrown_message([&] { request_busy_timeout(json::parse_json(body)); }),
                  "busy_timeout_ms must be an integer")
            << body;
    }
    // Narrowing would turn 2^32 + 5 into a 5 ms bound.
    EXPECT_EQ(thrown_message([] { request_busy_timeout(json::parse_json(R"({"busy_timeout_ms":4294967301})")); }),
              "busy_timeout_ms must be <= 2147483647");
}

}  // namespace
}  // namespace quorvel::server
