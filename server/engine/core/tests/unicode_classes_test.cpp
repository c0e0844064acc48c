// The Unicode classes text preparation relies on, checked on letters of several scripts: the answers come
// from the engine's tables, never from the host's locales.
#include "engine/core/unicode_classes.h"

#include <gtest/gtest.h>

namespace engine::core {
namespace {

TEST(UnicodeClasses, lower_case_letters_take_their_simple_upper_case) {
    const struct {
        char32_t lower;
        char32_t upper;
    } cases[] = {
        {U'a', U'A'},
        {U'z', U'Z'},
        {U'é', U'É'},
        {U'ÿ', U'Ÿ'},
        {U'ā', U'Ā'},
        {U'ǆ', U'Ǆ'},
        {U'ω', U'Ω'},
        {U'ж', U'Ж'},
        {U'ա', U'Ա'},
        {U'ⓐ', U'ⓐ'},
        {U'ß', U'ß'},
        {U'A', U'A'},
        {U'1', U'1'},
        {U'日', U'日'},
        {U'\U0001E922', U'\U0001E900'},
        {U'\U0010FFFF', U'\U0010FFFF'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode_simple_upper(c.lower), c.upper) << static_cast<uint32_t>(c.lower);
    }
}

TEST(UnicodeClasses, letters_and_numbers_of_every_script_count_and_marks_do_not) {
    for (const char32_t yes : {U'a', U'Z', U'0', U'é', U'ß', U'日', U'ア', U'한', U'ж', U'٣', U'²', U'Ⅻ'}) {
        EXPECT_TRUE(is_unicode_letter_or_number(yes)) << static_cast<uint32_t>(yes);
    }
    for (const char32_t no : {U' ', U'.', U',', U'!', U'…', U'。', U'—', U'€', U'\0', U'\U0010FFFF'}) {
        EXPECT_FALSE(is_unicode_letter_or_number(no)) << static_cast<uint32_t>(no);
    }
}

}  // namespace
}  // namespace engine::core
