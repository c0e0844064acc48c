// Flat configuration files: named text values without nesting, such as the loader registry's
// configuration. The syntax follows the file's extension (case-sensitive): ".yml" and ".yaml" are YAML,
// ".json" is a JSON object of scalars, anything else is lines of key=value. Every syntax gives the same
// map from key to value text. Pure functions apart from the file read; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine::model_spec {

using FlatConfig = std::unordered_map<std::string, std::string>;

FlatConfig read_flat_config(const std::filesystem::path& path);

// A JSON object whose members are scalars, each turned into text: strings unchanged, "true", "false",
// "null", whole numbers in plain decimal, other numbers in the stream's six-digit general notation.
// An array or object member fails the whole read with "flat json config values must be scalar".
FlatConfig read_flat_json_config(std::string_view text);

// key<separator>value lines, both sides trimmed; empty lines, lines starting with "#", lines without a
// separator and lines with an empty key are skipped; one pair of matching outer quotes (' or ") is
// removed from the value; the last line of a key wins. Never fails.
FlatConfig read_key_value_config(std::string_view text, char separator);

}  // namespace engine::model_spec
