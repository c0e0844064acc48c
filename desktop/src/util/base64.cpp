// Base64 encoding of whole buffers, three bytes to four characters.
#include "util/base64.h"

namespace halvane {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to i avoids the unsigned wrap that size() - 3 would give for fewer than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 77, 97, 110, which splits into 19, 22, 5, 46 and gives "TWFu".
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0) return text;
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    // One byte left, "M", gives "TQ=="; two, "Ma", give "TWE=". The missing low bits are zero.
    text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    text += '=';
    return text;
}

}  // namespace halvane
