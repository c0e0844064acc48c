/*
 * Exercises the JSON parser, the value type and the serializer mostly through tables of inputs and
 * expected results. Texts go through parse_json into a Value, are read with its accessors, and in
 * several tests go back to text through serialize_json. Failures are caught by thrown_message and
 * mostly compared with the whole message, so the wording and byte offsets of the errors are part
 * of what is fixed here. The tests share no state and can run in any order.
 */
#include "engine/io/json_value.h"
#include "engine/io/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::io::json {
namespace {

using engine::testing::thrown_message;

// Lists the names in the order the object iterates them, without sorting, so that the order itself
// can be compared.
std::vector<std::string> member_names(const Value& value) {
    std::vector<std::string> names;
    for (const auto& [name, member] : value.as_object()) names.push_back(name);
    return names;
}

TEST(JsonParse, only_white_space_may_follow_the_document) {
    // A row expecting "no error" is a text that must parse. The offsets count from zero: in {"a":}
    // the brace standing where a value should be is byte 5, while the unclosed [1,2 is reported at
    // its last byte, 3. The NUL row passes an explicit length of 3, since a plain literal would
    // end before the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"{}\n", "no error"},
        {"{} \t\r\n\v\f", "no error"},
        {"{} a", "unexpected trailing json content"},
        {"{} {}", "unexpected trailing json content"},
        {std::string("{}\0", 3), "failed to parse json at byte 2: a NUL byte"},
        {"[1,2", "failed to parse json at byte 3"},
        {"{\"a\":}", "failed to parse json at byte 5"},
        {"", "failed to parse json at byte 0"},
        {"{\"a\":1,\"a\":2}", "duplicate json object key: a"},
        {"{\"outer\":{\"k\":[],\"k\":{}}}", "duplicate json object key: k"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json(text); }), expected) << text;
    }
    EXPECT_TRUE(parse_json("{}\n").as_object().empty());
}

TEST(JsonParse, the_range_need_not_be_terminated) {
    const char text[] = "[1,2]garbage";
    // The length 5 covers exactly "[1,2]". Had the parser read on to the terminator, "garbage"
    // would fail as trailing content.
    const Value value = parse_json(text, 5);
    ASSERT_EQ(value.as_array().size(), 2u);
    EXPECT_EQ(value.as_array()[1].as_int64(), 2);
}

TEST(JsonParse, nesting_beyond_the_parser_limit_is_a_parse_failure) {
    // 2000 opening brackets and no closing one. Only the start of the message is compared, so the
    // offset at which the parser gives up is left open; rfind with position 0 can match nowhere
    // but at the beginning.
    const std::string deep(2000, '[');
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json(deep); }).rfind("failed to parse json at byte ", 0),
              0u);
}

TEST(JsonParse, values_of_every_kind_are_converted) {
    const Value value =
        parse_json(R"({"n":null,"t":true,"f":false,"x":-2.5e3,"s":"caf\u00e9","a":[1,"two",[]],"o":{"k":"v"}})");
    EXPECT_TRUE(value.at("n").is_null());
    EXPECT_TRUE(value.at("t").as_bool());
    EXPECT_FALSE(value.at("f").as_bool());
    EXPECT_EQ(value.at("x").as_number(), -2500.0);
    EXPECT_EQ(value.at("s").as_string(), "caf\xC3\xA9");
    EXPECT_EQ(value.at("a").as_array().size(), 3u);
    EXPECT_EQ(value.at("a").as_array()[1].as_string(), "two");
    EXPECT_EQ(value.at("o").at("k").as_string(), "v");
}

TEST(JsonParse, a_nul_byte_anywhere_is_refused_while_raw_tabs_and_line_breaks_in_strings_are_read) {
    using namespace std::string_literals;
    // Each offset is the number of bytes before the NUL: 37 precede it in the first row, 5 in
    // {"a": and none in the fourth. The `s` suffix matters, because it builds the string from the
    // literal's full length, while a conversion from a plain literal would stop at the NUL.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"model":"stt","audio":"/tmp/good.wav)"s + '\0' + R"(junk"})",
         "failed to parse json at byte 37: a NUL byte"},
        {R"({"model":"stt","audio)"s + '\0' + R"(x":"/tmp/good.wav"})", "failed to parse json at byte 21: a NUL byte"},
        // Between tokens, cJSON alone would take the byte for white space.
        {"{\"a\":\0 1}"s, "failed to parse json at byte 5: a NUL byte"},
        {"\0{}"s, "failed to parse json at byte 0: a NUL byte"},
        {"[\"a\",\"\0\"]"s, "failed to parse json at byte 6: a NUL byte"},
    };
    for (const auto& [text, expected] : refused) {
        // The size labels a failure instead of the text, which holds a NUL byte.
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json(text); }), expected) << text.size();
    }
    // The C++ escapes put real control characters into the JSON string. Strict JSON wants them
    // escaped, but here they are accepted and come back byte for byte, with the carriage return
    // kept.
    const Value typed = parse_json("{\"input\":\"one\ttwo\nthree\r\n\"}");
    EXPECT_EQ(typed.at("input").as_string(), "one\ttwo\nthree\r\n");
}

// The parser's strings end at a NUL: read, "Hello\u0000 world" would be spoken as "Hello" and the model
// "stt\u0000zzz" taken for "stt".
TEST(JsonParse, a_nul_escape_in_any_string_is_refused_at_its_offset) {
    const std::pair<std::string, std::size_t> refused[] = {
        {R"({"model":"tts","input":"Hello\u0000 world"})", 29},
        {R"({"model":"stt\u0000zzz","audio":"a.wav"})", 13},
        {R"({"a\u0000b":1})", 3},
        {R"(["x",{"k":["\u0000"]}])", 12},
        {R"("\u0000")", 1},
        {R"("\u00000")", 1},
        // An escaped quote does not end the string, and an escaped backslash does not start an escape.
        {R"({"a":"\"\u0000"})", 8},
        {R"({"a":"\\u0000","b":"\\\u0000"})", 22},
        {R"({"x\\":"\u0000"})", 8},
    };
    for (const auto& [text, offset] : refused) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json(text); }),
                  "failed to parse json at byte " + std::to_string(offset) + ": a NUL character (\\u0000)")
            << text;
    }
    const std::pair<std::string, std::string> read[] = {
        {R"("a\\u0000.wav")", "a\\u0000.wav"},
        {R"("\\\\u0000")", "\\\\u0000"},
        {R"("\u0001\u0100")", "\x01\xC4\x80"},
    };
    for (const auto& [text, value] : read) {
        EXPECT_EQ(parse_json(text).as_string(), value) << text;
    }
    // A document that is no JSON keeps the parser's own message.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json(R"(["\u0000",])"); }),
              "failed to parse json at byte 10");
}

TEST(JsonParse, members_whose_string_a_nul_escape_cuts_are_named) {
    // The result holds the bare member name, not a path: voice_ref is found inside request, and d
    // inside an object within an array. Names come in document order. The last row is cut off in
    // the middle of a string and gives an empty list instead of an exception.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"({"audio":"a.wav\u0000.mp3","model":"stt"})", {"audio"}},
        {R"({"model":"m","request":{"voice_ref":"v\u0000","text":"hi"}})", {"voice_ref"}},
        // An escaped backslash followed by text, a NUL escape in a name or in an array: no member value is cut.
        {R"({"audio":"a\\u0000.wav","x\u0000":"b","list":["\u0000"]})", {}},
        {R"({"a":"\"\u0000","b":{"c":[1,{"d":"\u0000"}]}})", {"a", "d"}},
        {R"({"audio":"good.wav"})", {}},
        // Names are compared as the parser reads them, whatever escapes spell them.
        {R"({"model":"stt","\u0061udio":"good.wav\u0000x"})", {"audio"}},
        {R"({"voice_ref":{"type":"path","p\u0061th":"v.wav\u0000"}})", {"path"}},
        {R"({"unfinished":"\u0000)", {}},
    };
    for (const auto& [text, names] : cases) {
        EXPECT_EQ(json_members_holding_nul(text), names) << text;
    }
}

TEST(JsonValue, objects_keep_document_order) {
    // The names are in neither alphabetical nor reverse order at both levels, so a container that
    // sorts its members would fail.
    const Value value = parse_json(R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2,"x":3}})");
    EXPECT_EQ(member_names(value), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(member_names(value.at("mid")), (std::vector<std::string>{"y", "b", "x"}));
    EXPECT_EQ(serialize_json(value), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2,"x":3}})");
}

TEST(JsonValue, copies_are_deep_and_keep_order_and_lookup) {
    const Value original = parse_json(R"({"b":[1,2],"a":{"k":"v"}})");
    Value copy = original;
    // The change goes through the pointer find returns, into an array nested in the copy. A copy
    // sharing its children with the original would show the 3 in both texts.
    copy.as_object().find("b")->as_array().push_back(Value::make_number(3));
    // Replacing "a" with a value of another kind must leave it in second place, as the serialized
    // copy shows.
    copy.as_object().set("a", Value::make_string("replaced"));
    EXPECT_EQ(serialize_json(original), R"({"b":[1,2],"a":{"k":"v"}})");
    EXPECT_EQ(serialize_json(copy), R"({"b":[1,2,3],"a":"replaced"})");

    // Assignment to an existing value is a separate operation from the copy construction above, so
    // it gets its own check.
    Value assigned;
    assigned = original;
    EXPECT_EQ(assigned.at("a").at("k").as_string(), "v");
}

TEST(JsonValue, object_insert_refuses_a_present_name_and_set_replaces_in_place) {
    Object members;
    EXPECT_TRUE(members.insert("first", Value::make_number(1)));
    EXPECT_TRUE(members.insert("second", Value::make_number(2)));
    // Only the return value shows the refusal here, since the set that follows overwrites "first"
    // anyway.
    EXPECT_FALSE(members.insert("first", Value::make_number(9)));
    // set covers both cases: "first" exists and keeps its leading place with the new value, while
    // "third" is new and goes to the end.
    members.set("first", Value::make_bool(true));
    members.set("third", Value::make_null());
    EXPECT_EQ(serialize_json(Value::make_object(members)), R"({"first":true,"second":2,"third":null})");
    EXPECT_TRUE(members.contains("third"));
    EXPECT_EQ(members.find("fourth"), nullptr);
}

TEST(JsonValue, as_int64_accepts_only_integral_numbers_in_range) {
    // The limits are not symmetric. -2^63 is itself a double and fits, while at the top doubles
    // are 1024 apart, so the last one below 2^63 is 9223372036854774784. Negative zero equals zero
    // and is accepted.
    const std::pair<double, int64_t> accepted[] = {
        {3.0, 3},
        {-0.0, 0},
        {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    for (const auto& [number, expected] : accepted) {
        EXPECT_EQ(Value::make_number(number).as_int64(), expected) << number;
    }
    // 9223372036854775808.0 is exactly 2^63, the first value too large, and -1e19 lies below
    // -2^63. Converting such values, an infinity or a NaN to int64_t is undefined behaviour in
    // C++, so the range has to be tested before the cast.
    const double rejected[] = {
        3.5, -0.25, 9223372036854775808.0, 1e300, -1e19, std::numeric_limits<double>::infinity(), std::nan("")};
    for (double number : rejected) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { Value::make_number(number).as_int64(); }),
                  "json number is not an integer")
            << number;
    }
    // INT64_MAX as JSON text reads as 2^63, which has no 64-bit representation.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { parse_json("9223372036854775807").as_int64(); }),
              "json number is not an integer");
}

TEST(JsonValue, accessors_of_another_kind_name_the_expected_kind) {
    const Value text = Value::make_string("x");
    const Value number = Value::make_number(1);
    // as_int64 and as_float on a string report "not a number", the same message as as_number; "not
    // an integer" is kept for numbers that do not fit. The std::function<void()> wrapper drops the
    // accessors' differing return types so that they fit in one table.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { text.as_bool(); }, "json value is not a bool"},
        {[&] { text.as_number(); }, "json value is not a number"},
        {[&] { text.as_int64(); }, "json value is not a number"},
        {[&] { text.as_float(); }, "json value is not a number"},
        {[&] { number.as_string(); }, "json value is not a string"},
        {[&] { number.as_array(); }, "json value is not an array"},
        {[&] { number.as_object(); }, "json value is not an object"},
    };
    for (const auto& [call, expected] : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>(call), expected);
    }
    // 0.1 as a double is narrowed to the nearest float, which is what the literal 0.1f denotes, so
    // exact comparison holds.
    EXPECT_EQ(Value::make_number(0.1).as_float(), 0.1f);
}

TEST(JsonValue, member_lookup_on_a_non_object_reports_the_missing_key) {
    const Value array = parse_json("[1]");
    // Lookup by name does not throw on a value of the wrong kind: find gives null and at reports
    // the key as missing, just as for an object without it. A caller that must tell the two apart
    // has to check the kind first.
    EXPECT_EQ(array.find("name"), nullptr);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { array.at("name"); }), "missing required json key: name");
    const Value object = parse_json(R"({"a":1})");
    EXPECT_EQ(object.find("b"), nullptr);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { object.at("b"); }), "missing required json key: b");
    EXPECT_EQ(object.at("a").as_int64(), 1);
}

TEST(JsonSerialize, text_is_compact_and_printed_as_the_parser_prints_it) {
    // Spaces around tokens and inside empty containers disappear, while the number -3e-05 and the
    // order of the elements stay.
    EXPECT_EQ(serialize_json(parse_json(R"({ "name" : "x" })")), R"({"name":"x"})");
    EXPECT_EQ(serialize_json(parse_json("[ 1 , 2.5 , -3e-05 , true , false , null , [ ] , { } ]")),
              "[1,2.5,-3e-05,true,false,null,[],{}]");
    EXPECT_EQ(json_number_text(0.5), "0.5");
    EXPECT_EQ(json_number_text(3), "3");
    EXPECT_EQ(json_string_literal("say \"hi\"\n"), R"("say \"hi\"\n")");
    EXPECT_EQ(json_string_literal(std::string("ab\0cd", 5)), R"("ab")");
    EXPECT_EQ(serialize_json(Value()), "null");
}

TEST(JsonSerialize, numbers_read_back_exactly_and_non_finite_ones_stay_valid_json) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {9007199254740992.0, "9007199254740992"},  // 15 digits would print 9.00719925474099e+15
        {2147483648.0, "2147483648"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.33333333333333331"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_number_text(c.value), c.text) << c.text;
        // A non-finite value has become null, which would parse as a null value and make as_number
        // throw, so only finite ones make the round trip.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(parse_json(json_number_text(c.value)).as_number(), c.value) << c.text;
        }
    }
}

TEST(JsonSerialize, an_unknown_kind_is_rejected) {
    Value value;
    // The kind is overwritten with a number the serializer does not accept, to reach its error
    // path.
    value.kind = static_cast<Value::Kind>(9);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { serialize_json(value); }), "unsupported json value kind");
    // The same value as an element shows that the kind is checked at depth too, and that the error
    // from inside the array reaches the caller.
    Value array = Value::make_array();
    array.as_array().push_back(value);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { serialize_json(array); }), "unsupported json value kind");
}

TEST(JsonFile, a_file_is_read_whole_and_parsed) {
    const engine::testing::TempFolder folder;
    // The file ends in CR LF, which the parser must take as trailing white space.
    const auto path = folder.write("doc.json", "{\"a\":[1,2]}\r\n");
    EXPECT_EQ(parse_json_file(path).at("a").as_array().size(), 2u);
    const auto missing = folder / "missing.json";
    // Failing to open the file has its own message with the path in it, distinct from a parse
    // failure with its byte offset.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { parse_json_file(missing); }),
              "failed to open text file: " + missing.string());
}

// Strings parsed from a request keep their bytes, and may hold ones that are not UTF-8; printed, they
// come out as well-formed UTF-8, names as well as values.
TEST(JsonPrint, bytes_of_no_well_formed_utf8_sequence_print_as_replacement_characters) {
    // 0xFF can start no sequence. 0xC3 is a valid lead, but "(" is no continuation byte, so only
    // the lead is replaced and the parenthesis survives.
    const Value value = parse_json("{\"k\xFF\":\"a\xC3(\"}");
    EXPECT_EQ(serialize_json(value), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(\"}");
}

}  // namespace
}  // namespace engine::io::json
