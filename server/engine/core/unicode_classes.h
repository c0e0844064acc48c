// Unicode character classes that text preparation needs, from tables generated out of the Unicode
// database (tools/unicode/make_unicode_tables.py), so that the answers are the same on every host
// whatever locales it has installed. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::core {

// A letter (general category L*) or a number (N*).
bool is_unicode_letter_or_number(char32_t code_point);
// The simple (single code point) upper case of a lower-case letter (category Ll); any other code point,
// and a letter whose upper case takes several code points ("ß"), is returned unchanged.
char32_t unicode_simple_upper(char32_t code_point);

namespace unicode_tables {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Every stride-th code point from first to last maps to itself plus delta.
struct UpperCaseRun {
    char32_t first;
    char32_t last;
    int32_t stride;
    int32_t delta;
};

// Sorted and disjoint; defined in the generated unicode_tables.cpp.
extern const CodePointRange kLettersAndNumbers[];
extern const std::size_t kLettersAndNumbersCount;
extern const UpperCaseRun kUpperCaseRuns[];
extern const std::size_t kUpperCaseRunsCount;

}  // namespace unicode_tables
}  // namespace engine::core
