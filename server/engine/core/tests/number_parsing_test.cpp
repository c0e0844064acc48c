/*
 * Pins down parsers that read a number from the start of a text and can report how many characters
 * they used. Success cases run from tables that pair each text with its value and consumed length.
 * Failures go through one helper that checks both exception type and message: text without a
 * number is an invalid argument, and a number that does not fit the type is out of range. Text
 * after the number is not an error.
 */
#include "engine/core/number_parsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace engine::core {
namespace {

// Passes only when the call throws the given type with exactly this text. The two error types used
// here do not derive from each other, so mixing them up lands in the second handler and is
// reported as a wrong type.
template <typename Error>
void expect_error(const std::function<void()>& call, const std::string& text, const std::string& input) {
    try {
        call();
        ADD_FAILURE() << "no error for \"" << input << "\"";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), text) << "input \"" << input << "\"";
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong error type for \"" << input << "\": " << error.what();
    }
}

template <typename T>
struct PrefixCase {
    std::string text;
    T value;
    // Counted from the start of the text, so leading white space and the sign are included.
    std::size_t consumed;
};

TEST(NumberParsing, stoll_reads_the_leading_number_with_strtoll_rules) {
    // In "  -17xyz" two blanks and "-17" make 5 consumed characters. The base is fixed at ten:
    // "0x10" stops after its first 0, and "007" is 7 rather than octal.
    const PrefixCase<int64_t> cases[] = {
        {"42", 42, 2},
        {"  -17xyz", -17, 5},
        {"+8", 8, 2},
        {"\t\n\v\f\r 7", 7, 7},
        {"0x10", 0, 1},
        {"12.9", 12, 2},
        {"007", 7, 3},
        {"-0", 0, 2},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), 19},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), 20},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a parser that forgets to set the count fails.
        std::size_t consumed = 99;
        EXPECT_EQ(parse_stoll_prefix(c.text, &consumed), c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}

TEST(NumberParsing, stoll_failures_carry_the_runtime_texts) {
    // A sign needs a digit directly after it, which is why " - 5" holds no number.
    for (const std::string text : {"", "abc", "+", "-", "   ", " - 5", "x1"}) {
        expect_error<std::invalid_argument>([&] { parse_stoll_prefix(text); }, "invalid stoll argument", text);
    }
    // The first two lie one past each end of the 64-bit range. Trailing letters do not turn an
    // overflow into an invalid argument.
    for (const std::string text :
         {"9223372036854775808", "-9223372036854775809", "99999999999999999999", "123456789012345678901234567890abc"}) {
        expect_error<std::out_of_range>([&] { parse_stoll_prefix(text); }, "stoll argument out of range", text);
    }
}

TEST(NumberParsing, a_view_is_read_only_up_to_its_end) {
    const std::string text = "123456";
    std::size_t consumed = 0;
    // The digits go on in memory after the view ends, so a parser that relied on a terminating
    // null would return 123456.
    EXPECT_EQ(parse_stoll_prefix(std::string_view(text).substr(0, 3), &consumed), 123);
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(parse_stof_prefix(std::string_view(text).substr(0, 2), &consumed), 12.0f);
    EXPECT_EQ(consumed, 2u);
}

TEST(NumberParsing, stoi_has_a_32_bit_range) {
    EXPECT_EQ(parse_stoi_prefix("2147483647"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(parse_stoi_prefix("-2147483648"), std::numeric_limits<int32_t>::min());
    std::size_t consumed = 0;
    EXPECT_EQ(parse_stoi_prefix(" 8080abc", &consumed), 8080);
    EXPECT_EQ(consumed, 5u);
    // The last value exceeds 64 bits as well, and the message must still name stoi rather than a
    // wider parser.
    for (const std::string text : {"2147483648", "-2147483649", "9223372036854775808"}) {
        expect_error<std::out_of_range>([&] { parse_stoi_prefix(text); }, "stoi argument out of range", text);
    }
    expect_error<std::invalid_argument>([] { parse_stoi_prefix("port"); }, "invalid stoi argument", "port");
}

TEST(NumberParsing, stoul_has_a_32_bit_range_and_negates_like_strtoul) {
    // A minus sign wraps modulo 2^32: "-1" gives 4294967295 and "-4294967295" gives 1. The
    // trailing blank in " 7 " is not counted.
    const PrefixCase<uint32_t> cases[] = {
        {"4294967295", 4294967295u, 10}, {"+7", 7, 2},           {" 7 ", 7, 2},
        {"-1", 4294967295u, 2},          {"-4294967295", 1, 11}, {"0", 0, 1},
    };
    for (const auto& c : cases) {
        std::size_t consumed = 99;
        EXPECT_EQ(parse_stoul_prefix(c.text, &consumed), c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
    // The range applies to the magnitude before negation, so "-4294967296" is refused although it
    // would wrap to 0.
    for (const std::string text : {"4294967296", "-4294967296", "18446744073709551616"}) {
        expect_error<std::out_of_range>([&] { parse_stoul_prefix(text); }, "stoul argument out of range", text);
    }
    for (const std::string text : {"", "abc", "-", " +"}) {
        expect_error<std::invalid_argument>([&] { parse_stoul_prefix(text); }, "invalid stoul argument", text);
    }
}

TEST(NumberParsing, stof_reads_decimal_hexadecimal_and_special_notations) {
    // "0x1p-2" is 1 * 2^-2 = 0.25. An exponent without digits is left unread, so "1e" gives 1 with
    // one character consumed, and the suffix in "0.5f" is left over too.
    const PrefixCase<float> cases[] = {
        {"0.5", 0.5f, 3},  {"1e-3", 1e-3f, 4},   {" -2.5x", -2.5f, 5},        {"0x1p-2", 0.25f, 6},   {"0.5f", 0.5f, 3},
        {".25", 0.25f, 3}, {"INF", INFINITY, 3}, {"-Infinity", -INFINITY, 9}, {"3.4e38", 3.4e38f, 6}, {"1e", 1.0f, 1},
    };
    for (const auto& c : cases) {
        std::size_t consumed = 99;
        EXPECT_EQ(parse_stof_prefix(c.text, &consumed), c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
    std::size_t consumed = 0;
    // NaN differs from itself, so it cannot go through the equality check of the table.
    EXPECT_TRUE(std::isnan(parse_stof_prefix("nAn", &consumed)));
    EXPECT_EQ(consumed, 3u);
}

TEST(NumberParsing, stof_failures_carry_the_runtime_texts) {
    // "." and "e5" have no digit before any exponent, so they hold no number.
    for (const std::string text : {"", "abc", ".", "e5", "-", " "}) {
        expect_error<std::invalid_argument>([&] { parse_stof_prefix(text); }, "invalid stof argument", text);
    }
    // A float ends near 3.4e38, and its smallest positive value is near 1.4e-45. Underflow as in
    // "1e-50" is therefore an error and not a silent 0.
    for (const std::string text : {"1e39", "-1e39", "1e-50"}) {
        expect_error<std::out_of_range>([&] { parse_stof_prefix(text); }, "stof argument out of range", text);
    }
}

}  // namespace
}  // namespace engine::core
