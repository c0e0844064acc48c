// The accelerator scanner shared by validation and conversion: modifier groups "<name>" are taken one after
// the other, text in front of a group is dropped, and what follows the last complete group is the key.
#include "settings/accelerator.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace halvane {
namespace {

// Shortcut text such as "<Control>space" is split into modifier tokens and a key, which two public
// functions use differently. validate_shortcut trims the text and returns the first problem as a
// message, or nothing when it is acceptable. plugin_shortcut reports no errors and rewrites
// whatever it gets into the "Control+Space" form, so callers who want bad input refused must
// validate first. Both look modifiers up in one table, so they agree on the accepted names.
struct Scan {
    std::vector<std::string> tokens;
    std::string key;
};

Scan scan_accelerator(std::string_view text) {
    Scan scan;
    std::string_view rest = text;
    while (true) {
        std::size_t open = rest.find('<');
        if (open == std::string_view::npos) break;
        std::size_t close = rest.find('>', open + 1);
        // An unclosed group ends the scan and stays in the key: "<Control" gives no token and the
        // key "<Control".
        if (close == std::string_view::npos) break;
        scan.tokens.emplace_back(rest.substr(open + 1, close - open - 1));
        rest = rest.substr(close + 1);
    }
    scan.key = std::string(rest);
    return scan;
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string capitalise_ascii(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Expects a token already in lower case. The returned view points into the static table and stays
// valid.
std::optional<std::string_view> facility_modifier(const std::string& lower_token) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table = {{
        {"control", "Control"},
        {"ctrl", "Control"},
        {"primary", "Control"},
        {"shift", "Shift"},
        {"alt", "Alt"},
        {"super", "Super"},
        {"meta", "Super"},
    }};
    for (const auto& [name, facility] : table) {
        if (name == lower_token) return facility;
    }
    return std::nullopt;
}

bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length in bytes (1 for a stray byte).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& c) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; any other byte counts as one.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past it.
    if (i + n > s.size()) n = 1;
    // Strips the length bits: E2 80 89 has n = 3, so E2 & 0x0F leaves 2, and the next two bytes
    // make it 0x80 and then 0x2009, a space.
    c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::uint32_t c = 0;
        std::size_t n = decode_at(text, begin, c);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = begin;
    // Scans forward because UTF-8 is decoded from its lead byte. end moves past each character
    // that is not a space, so inner spaces survive: " a b " gives "a b". For text of only spaces
    // end stays at begin and the result is empty.
    for (std::size_t i = begin; i < text.size();) {
        std::uint32_t c = 0;
        std::size_t n = decode_at(text, i, c);
        i += n;
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> validate_shortcut(std::string_view accelerator) {
    std::string trimmed(trim_unicode_space(accelerator));
    if (trimmed.empty()) return std::string("A shortcut is required \u2014 for example <Control>space.");
    // Compares only the counts, not the order: ">a<" gets past here and is refused below for
    // having no modifier.
    if (std::count(trimmed.begin(), trimmed.end(), '<') != std::count(trimmed.begin(), trimmed.end(), '>')) {
        return "Unbalanced angle brackets in '" + trimmed + "'. Modifiers look like <Control><Shift>.";
    }
    Scan scan = scan_accelerator(trimmed);
    // Tested before the modifiers, so "<Control>" is reported as lacking a key.
    if (trim_unicode_space(scan.key).empty()) {
        return "'" + trimmed + "' has modifiers but no key. Add one, e.g. <Control>space.";
    }
    if (scan.tokens.empty()) {
        return "'" + trimmed + "' has no modifier. A bare key would be captured from every application you type in.";
    }
    for (const std::string& token : scan.tokens) {
        std::string lower = ascii_lower(token);
        if (!facility_modifier(lower)) return "'" + lower + "' is not a modifier. Use Control, Shift, Alt or Super.";
    }
    return std::nullopt;
}

namespace settings {

// Turns "<primary><shift>space" into "Control+Shift+Space". Order and repeats are kept, so
// "<ctrl><primary>a" becomes "Control+Control+A".
std::string plugin_shortcut(std::string_view accelerator) {
    Scan scan = scan_accelerator(accelerator);
    std::vector<std::string> parts;
    for (const std::string& token : scan.tokens) {
        if (auto modifier = facility_modifier(ascii_lower(token))) {
            parts.emplace_back(*modifier);
        } else {
            // An unknown modifier is passed on rather than dropped: "<hyper>a" becomes "Hyper+A".
            parts.push_back(capitalise_ascii(token));
        }
    }
    // Skipping an empty key avoids a trailing "+": "<alt>" gives "Alt".
    if (!scan.key.empty()) parts.push_back(capitalise_ascii(scan.key));
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += "+";
        joined += parts[i];
    }
    return joined;
}

}  // namespace settings
}  // namespace halvane
