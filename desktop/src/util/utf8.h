// Decoding of UTF-8 text one code point at a time, for the desktop's text clean-ups (file names,
// transcripts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace halvane {

// The code point starting at byte `at` and its length in bytes; nothing for a malformed or truncated
// sequence (callers then treat the byte on its own).
std::optional<std::pair<char32_t, std::size_t>> next_code_point(const std::string& text, std::size_t at);

}  // namespace halvane
