/*
 * Pins down how text options are looked up under several names and parsed into booleans, integers,
 * floats, byte sizes and chunk sizes. Many tests run a table of inputs through one accessor and
 * compare either the value or the error as text, with error_text turning exceptions into strings.
 * Both the exception type and the wording are therefore part of what is checked. An empty value
 * counts as absent in the lookups, and where several names hold values they must agree.
 */
#include "engine/runtime/option_accessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace engine::runtime {
namespace {

// The error's kind and text, so that a table can tell invalid_argument and out_of_range apart.
std::string error_text(const std::function<void()>& call) {
    // A runtime_error gets no prefix, so a bare message in a table means that type. Other
    // exception types pass through and fail the test.
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(FindOption, the_first_non_empty_alias_wins_and_equal_duplicates_are_accepted) {
    const OptionMap values = {{"a", ""}, {"b", "5"}, {"c", "5"}, {"d", "6"}};
    const auto found = find_option(values, {"a", "b"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "b");
    EXPECT_EQ(found->value, "5");
    EXPECT_EQ(find_option(values, {"b", "c"})->name, "b");
    EXPECT_EQ(find_option(values, {"missing", "a"}), std::nullopt);
    // b and c agree on 5, so the error names b, the first found, and d, the first that differs.
    EXPECT_EQ(error_text([&] { find_option(values, {"a", "b", "c", "d"}); }), "conflicting option values for b and d");
    EXPECT_EQ(option_string(values, {"a", "c"}), "5");
    EXPECT_EQ(option_string(values, {"a"}), std::nullopt);
}

TEST(FindOption, messages_name_the_alias_the_value_was_found_under) {
    const OptionMap values = {{"a", ""}, {"b", "x"}};
    // "x" has no leading number and gives invalid_argument, while "5x" below starts with one and
    // gives a plain runtime_error. Both name b, since the empty a is skipped.
    EXPECT_EQ(error_text([&] { option_int(values, {"a", "b"}); }), "invalid_argument: b must be an integer");
    const OptionMap trailing = {{"a", ""}, {"b", "5x"}};
    EXPECT_EQ(error_text([&] { option_int(trailing, {"a", "b"}); }), "b must be an integer");
}

TEST(BoolOption, only_the_exact_words_are_accepted) {
    for (const char* word : {"1", "true", "yes", "on"}) EXPECT_TRUE(parse_bool_option(word, "flag")) << word;
    for (const char* word : {"0", "false", "no", "off"}) EXPECT_FALSE(parse_bool_option(word, "flag")) << word;
    // Case and spaces count, and an empty word is an error here, although a lookup would treat it
    // as absent.
    for (const char* word : {"On", "TRUE", " true", "y", "", "2"}) {
        EXPECT_EQ(error_text([&] { parse_bool_option(word, "flag"); }),
                  "flag must be true/false, yes/no, on/off, or 1/0")
            << word;
    }
}

// Shared by the signed and unsigned tables; since expected is text, one column can hold either a
// number or an error.
struct IntCase {
    std::string value;
    std::string expected;  // the number as text, or the error
};

TEST(IntOption, values_are_whole_base_10_integers_in_int_range) {
    // Leading space and a plus sign are accepted, trailing characters are not. 3000000000 fits in
    // 64 bits but not in int, so it gets the int range message, while twenty nines do not even fit
    // in 64 bits and give out_of_range. Exponent forms are refused too, but the error depends on
    // size: 1e+3 is "must be an integer", while 1e+308 and -1e+19 are out of range.
    const IntCase cases[] = {
        {" 42", "42"},
        {"+7", "7"},
        {"-2147483648", "-2147483648"},
        {"42 ", "n must be an integer"},
        {"4x", "n must be an integer"},
        {"0x10", "n must be an integer"},
        {"abc", "invalid_argument: n must be an integer"},
        {" ", "invalid_argument: n must be an integer"},
        {"3000000000", "n is outside int range"},
        {"-2147483649", "n is outside int range"},
        {std::string(20, '9'), "out_of_range: n is out of range"},
        {"1e+308", "out_of_range: n is out of range"},
        {"-1e+19", "out_of_range: n is out of range"},
        {"1e+3", "n must be an integer"},
    };
    for (const auto& c : cases) {
        const OptionMap values = {{"n", c.value}};
        std::string actual;
        // When the call throws, actual stays empty and the error text is compared instead.
        const std::string error = error_text([&] { actual = std::to_string(*option_int(values, {"n"})); });
        EXPECT_EQ(error == "no error" ? actual : error, c.expected) << "\"" << c.value << "\"";
    }
    EXPECT_EQ(option_int({}, {"n"}), std::nullopt);
}

TEST(IntOption, int64_values_cover_the_full_range) {
    // The first two are the limits of int64_t and the third is one past the upper limit. A lone
    // "-" has no digits, so it counts as no number at all.
    const IntCase cases[] = {
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "out_of_range: n is out of range"},
        {"12.9", "n must be an integer"},
        {"-", "invalid_argument: n must be an integer"},
    };
    for (const auto& c : cases) {
        const OptionMap values = {{"n", c.value}};
        std::string actual;
        const std::string error = error_text([&] { actual = std::to_string(*option_int64(values, {"n"})); });
        EXPECT_EQ(error == "no error" ? actual : error, c.expected) << "\"" << c.value << "\"";
    }
}

TEST(UintOption, values_are_unsigned_32_bit_without_a_minus_sign) {
    // The C function strtoul accepts a minus sign and wraps the value, so "-1" would become a huge
    // number; it must be refused, also after a space. 4294967296 is 2^32, one past the largest
    // value.
    const IntCase cases[] = {
        {"4294967295", "4294967295"},
        {"+7", "7"},
        {" 7", "7"},
        {"7 ", "u must be an unsigned integer"},
        {"-1", "u must be an unsigned integer"},
        {" -1", "u must be an unsigned integer"},
        {"4294967296", "out_of_range: u is out of range"},
        {"1e+20", "out_of_range: u is out of range"},
        {"abc", "invalid_argument: u must be an unsigned integer"},
    };
    for (const auto& c : cases) {
        const OptionMap values = {{"u", c.value}};
        std::string actual;
        const std::string error = error_text([&] { actual = std::to_string(*option_uint(values, {"u"})); });
        EXPECT_EQ(error == "no error" ? actual : error, c.expected) << "\"" << c.value << "\"";
    }
}

TEST(FloatOption, values_are_whole_strtof_numbers) {
    EXPECT_EQ(parse_float_option("0.5", "f"), 0.5f);
    EXPECT_EQ(parse_float_option("1e-3", "f"), 1e-3f);
    // Hexadecimal floats are accepted: 0x1p1 is 1 times 2^1, so the result is -2.
    EXPECT_EQ(parse_float_option(" -0x1p1", "f"), -2.0f);
    EXPECT_EQ(option_float({}, {"f"}), std::nullopt);
    // 1e39 is above the largest float, about 3.4e38. strtof itself reads "inf" and "nan", so
    // refusing them takes a separate check for finite values.
    const std::pair<std::string, std::string> failures[] = {
        {"0.5f", "f must be a float"},
        {"0.5 ", "f must be a float"},
        {"abc", "invalid_argument: f must be a float"},
        {"1e39", "out_of_range: f is out of range"},
        {"inf", "f must be a finite number"},
        {"-Infinity", "f must be a finite number"},
        {"nan", "f must be a finite number"},
    };
    for (const auto& [value, expected] : failures) {
        EXPECT_EQ(error_text([&] { option_float({{"f", value}}, {"f"}); }), expected) << value;
    }
}

TEST(PositiveOption, absent_gives_the_default_unchecked_and_present_must_be_positive) {
    // Defaults of 0 and -3 come back as they are, so a caller can use a non-positive default to
    // mean "not set". The empty value in the second case also counts as absent.
    EXPECT_EQ(option_positive_int64({}, {"p"}, 0), 0);
    EXPECT_EQ(option_positive_int64({{"p", ""}}, {"p"}, -3), -3);
    EXPECT_EQ(option_positive_int64({{"p", "8"}}, {"p"}, 1), 8);
    EXPECT_EQ(error_text([] { option_positive_int64({{"p", "0"}}, {"p"}, 1); }), "p must be positive");
    EXPECT_EQ(error_text([] { option_positive_int64({{"p", "-4"}}, {"p"}, 1); }), "p must be positive");
}

TEST(MegabytesOption, sizes_are_scaled_to_bytes_up_to_an_allocatable_bound) {
    constexpr uint64_t kGiB = 1073741824;
    // The default is already in bytes and is not scaled: 7 stays 7, while a given "1" becomes
    // 1048576.
    EXPECT_EQ(option_megabytes({}, {"m"}, kGiB), kGiB);
    EXPECT_EQ(option_megabytes({}, {"m"}, 7), 7u);
    EXPECT_EQ(option_megabytes({{"m", "1"}}, {"m"}, kGiB), 1048576u);
    EXPECT_EQ(option_megabytes({{"m", "4096"}}, {"m"}, kGiB), 4 * kGiB);
    // 4096 megabytes, or 4 GiB, is the largest size accepted. The last value is 2^44; times 2^20
    // it would be 2^64, which wraps to 0 in 64 bits, so the bound must hold before multiplying.
    for (const char* too_large : {"4097", "100000", "17592186044416"}) {
        EXPECT_EQ(error_text([&] { option_megabytes({{"m", too_large}}, {"m"}, 0); }), "m is too large") << too_large;
    }
    EXPECT_EQ(error_text([] { option_megabytes({{"m", "0"}}, {"m"}, 0); }), "m must be positive");
    EXPECT_EQ(error_text([] { option_megabytes({{"m", "1 "}}, {"m"}, 0); }), "m must be an integer");
}

TEST(TextChunkSizeOption, the_whole_value_is_an_integer_and_must_be_positive) {
    EXPECT_EQ(text_chunk_size_option({}), std::nullopt);
    EXPECT_EQ(text_chunk_size_option({{"text_chunk_size", "150"}}), 150);
    EXPECT_EQ(text_chunk_size_option({{"chunk_size", " +12"}}), 12);
    // Both names may be given if their values agree; 100 against 120 in the table below is a
    // conflict.
    EXPECT_EQ(text_chunk_size_option({{"text_chunk_size", "100"}, {"chunk_size", "100"}}), 100);
    // A number followed by other text is refused, not cut short: "150 chars" does not become 150,
    // nor "2.7" 2. Each message names the key that was actually used.
    const std::pair<OptionMap, std::string> failures[] = {
        {{{"text_chunk_size", "150 chars"}}, "text_chunk_size must be an integer"},
        {{{"chunk_size", "5abc"}}, "chunk_size must be an integer"},
        {{{"chunk_size", "2.7"}}, "chunk_size must be an integer"},
        {{{"text_chunk_size", "1e3"}}, "text_chunk_size must be an integer"},
        {{{"text_chunk_size", "0"}}, "text_chunk_size must be positive"},
        {{{"chunk_size", "-5"}}, "chunk_size must be positive"},
        {{{"text_chunk_size", "100"}, {"chunk_size", "120"}},
         "conflicting option values for text_chunk_size and chunk_size"},
        {{{"chunk_size", "many"}}, "invalid_argument: chunk_size must be an integer"},
        {{{"chunk_size", std::string(20, '9')}}, "out_of_range: chunk_size is out of range"},
        {{{"text_chunk_size", "1e+308"}}, "out_of_range: text_chunk_size is out of range"},
    };
    for (const auto& [values, expected] : failures) {
        EXPECT_EQ(error_text([&] { text_chunk_size_option(values); }), expected);
    }
}

TEST(RandomSeed, successive_seeds_differ) {
    // Two equal draws from the random device and clock together are practically impossible.
    EXPECT_NE(random_seed(), random_seed());
}

}  // namespace
}  // namespace engine::runtime
