// UTF-8 decoding.
#include "util/utf8.h"

namespace halvane {

std::optional<std::pair<char32_t, std::size_t>> next_code_point(const std::string& text, std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next >> 6) != 2) return std::nullopt;
        point = (point << 6) | (next & 0x3f);
    }
    return std::pair{point, length};
}

}  // namespace halvane
