// Strict parsing of the desktop's JSON data files: nlohmann keeps the last of two equal keys silently,
// while the files' rules make a repeated member invalid.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvane {

// The document, or nothing when the text is not JSON or any object repeats a key.
std::optional<nlohmann::json> parse_json_without_duplicates(std::string_view text);

}  // namespace halvane
