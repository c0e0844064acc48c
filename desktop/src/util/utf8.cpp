// UTF-8 decoding.
#include "util/utf8.h"

namespace halvane {

namespace {

// The smallest code point that needs a sequence of each length: anything below it is an overlong form.
constexpr char32_t min_code_point_of_length[] = {0, 0, 0x80, 0x800, 0x10000};
constexpr char32_t max_code_point = 0x10ffff;

bool is_surrogate(char32_t point) {
    return point >= 0xd800 && point <= 0xdfff;
}

}  // namespace

// `at` must be below text.size(), since the first byte is read before the length is checked.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text, std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    // The leading bits give the length: 110 two bytes, 1110 three, 11110 four. A stray
    // continuation byte (10) gets 0 and is refused.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // gives 2, then 0x82, then 0x20ac.
    char32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next >> 6) != 2) return std::nullopt;
        point = (point << 6) | (next & 0x3f);
    }
    // C0 80 decodes to 0, below the 0x80 that two bytes need, and is refused here.
    if (point < min_code_point_of_length[length] || point > max_code_point || is_surrogate(point)) return std::nullopt;
    return std::pair{point, length};
}

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto point = next_code_point(text, at);
        if (!point) return false;
        at += point->second;
    }
    return true;
}

}  // namespace halvane
