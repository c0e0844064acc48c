#include "engine/io/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace engine::io::json {
namespace {

// Commas go between members and between elements at every depth, never after an opening bracket or a
// member name, and a raw value counts as one value.
TEST(JsonWriter, commas_separate_members_and_elements_at_every_depth) {
    JsonWriter out;
    out.begin_object().key("empty").begin_object().end_object();
    out.key("list").begin_array().begin_array().end_array().integer(1).raw(R"({"x":1})").begin_object();
    out.key("a").boolean(true).key("b").boolean(false).end_object().end_array();
    out.key("last").string("z").end_object();
    EXPECT_EQ(out.take(), R"({"empty":{},"list":[[],1,{"x":1},{"a":true,"b":false}],"last":"z"})");

    JsonWriter values;
    values.begin_array().end_array();
    EXPECT_EQ(values.text(), "[]");
}

// The server's formatting, so that answers keep their bytes: "%g" numbers with null for what JSON
// cannot carry, integers in full, strings escaped whole (a NUL byte does not end them).
TEST(JsonWriter, values_keep_the_servers_formatting) {
    struct Case {
        const char* label;
        void (*write)(JsonWriter&);
        const char* expected;
    };
    const Case cases[] = {
        {"six significant digits", [](JsonWriter& w) { w.number(1234.56789); }, "1234.57"},
        {"small number", [](JsonWriter& w) { w.number(1e-05); }, "1e-05"},
        {"not a number", [](JsonWriter& w) { w.number(std::numeric_limits<double>::quiet_NaN()); }, "null"},
        {"infinity", [](JsonWriter& w) { w.number(std::numeric_limits<double>::infinity()); }, "null"},
        {"largest integer", [](JsonWriter& w) { w.integer(std::numeric_limits<int64_t>::max()); },
         "9223372036854775807"},
        {"negative integer", [](JsonWriter& w) { w.integer(int32_t{-7}); }, "-7"},
        {"escaped string", [](JsonWriter& w) { w.string("a\"b\\c\n\x01"); }, R"("a\"b\\c\n\u0001")"},
        {"string holding a NUL", [](JsonWriter& w) { w.string(std::string_view("a\0b", 3)); }, R"("a\u0000b")"},
        {"escaped member name", [](JsonWriter& w) { w.begin_object().key("q\"").integer(0).end_object(); },
         R"({"q\"":0})"},
    };
    for (const Case& c : cases) {
        JsonWriter out;
        c.write(out);
        EXPECT_EQ(out.text(), c.expected) << c.label;
    }
}

// The texts of hand-built JSON outside the writer: a literal stops at a NUL byte as a JSON value's
// string does, and a number keeps every digit it needs to read back as the same double (15 digits of
// 0.1 + 0.2 would read back as 0.3).
TEST(JsonText, string_literals_stop_at_nul_and_numbers_read_back_exactly) {
    EXPECT_EQ(json_string_literal(std::string_view("a\"\0b", 4)), R"("a\"")");
    EXPECT_EQ(json_escape(std::string_view("a\"\0b", 4)), R"("a\"\u0000b")");
    EXPECT_EQ(json_number_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(json_number_text(0.25), "0.25");
    EXPECT_EQ(json_number_text(-1e-300), "-1e-300");
    EXPECT_EQ(json_number_text(-std::numeric_limits<double>::infinity()), "null");
}

// A JSON text is UTF-8: bytes a client sent (a path, a header, a JSON string) come back in error messages,
// and one that starts no well-formed sequence becomes U+FFFD instead of making the answer unreadable to a
// strict parser. Well-formed text of every length passes as it is.
TEST(JsonText, bytes_of_no_well_formed_utf8_sequence_become_replacement_characters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"/\xFF", "/" + r},                        // never a UTF-8 byte
        {"a\x80z", "a" + r + "z"},                 // a stray continuation byte
        {"\xE2\x82", r + r},                       // cut short at the end
        {"\xE2\x82x", r + r + "x"},                // cut short before an ASCII byte
        {"\xC0\xAF", r + r},                       // overlong '/'
        {"\xE0\x80\xAF", r + r + r},               // overlong '/' in three bytes
        {"\xED\xA0\x80", r + r + r},               // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_well_formed_utf8(c.text), c.expected) << c.text;
        EXPECT_EQ(json_escape(c.text), "\"" + c.expected + "\"") << c.text;
    }
    EXPECT_EQ(JsonWriter().begin_object().key("k\xFF").string("v\xC3").end_object().text(),
              "{\"k" + r + "\":\"v" + r + "\"}");
}

}  // namespace
}  // namespace engine::io::json
