// Look-ups by bisection over the generated tables, which are sorted by their first code point.
#include "engine/core/unicode_classes.h"

#include <algorithm>

namespace engine::core {
namespace {

// The last entry whose first code point is not above `code_point`, or null.
template <typename Entry>
const Entry* entry_at_or_before(const Entry* table, std::size_t count, char32_t code_point) {
    const Entry* end = table + count;
    const Entry* after = std::upper_bound(table, end, code_point,
                                          [](char32_t value, const Entry& entry) { return value < entry.first; });
    return after == table ? nullptr : after - 1;
}

}  // namespace

bool is_unicode_letter_or_number(char32_t code_point) {
    const auto* range =
        entry_at_or_before(unicode_tables::kLettersAndNumbers, unicode_tables::kLettersAndNumbersCount, code_point);
    return range != nullptr && code_point <= range->last;
}

char32_t unicode_simple_upper(char32_t code_point) {
    const auto* run =
        entry_at_or_before(unicode_tables::kUpperCaseRuns, unicode_tables::kUpperCaseRunsCount, code_point);
    if (run == nullptr || code_point > run->last ||
        (code_point - run->first) % static_cast<char32_t>(run->stride) != 0) {
        return code_point;
    }
    return static_cast<char32_t>(static_cast<int64_t>(code_point) + run->delta);
}

}  // namespace engine::core
