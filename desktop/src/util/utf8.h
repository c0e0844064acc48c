// Decoding of UTF-8 text one code point at a time, for the desktop's text clean-ups (file names,
// transcripts), and the check that text is UTF-8 as JSON writers and GLib's key files take it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvane {

// The code point starting at byte `at` and its length in bytes; nothing for a malformed or truncated
// sequence, an overlong form, a surrogate or a value past U+10FFFF (callers then treat the byte on its own).
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text, std::size_t at);

// Whether every byte of `text` belongs to a well-formed code point.
bool valid_utf8(std::string_view text);

}  // namespace halvane
