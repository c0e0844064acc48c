// The argument kinds of page commands and their reader: each argument is looked up by its exact key in the
// call's argument object and checked against its kind, with the bridge's "invalid args" texts.
// Pure functions, safe on any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace halvane {

enum class ArgKind {
    text,                // a string
    optional_text,       // a string, or absent (missing or null)
    optional_number,     // a number read as a 32-bit float, or absent
    optional_unsigned,   // a non-negative integer that fits 32 bits, or absent
    optional_text_list,  // an array of strings, or absent
    boolean,             // true or false
    int32,               // an integer that fits 32 bits
    settings,            // an object (or array) read by the rules of settings.json
    r2_config,           // an object with the four text members of the R2 configuration
    turn_list,           // an array of {"voice", "text"} objects or [voice, text] pairs of strings
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// Decoded arguments by key; an absent optional argument is JSON null.
using CommandArgs = std::map<std::string, nlohmann::json, std::less<>>;

// Reads one argument of `command`. Returns its value (null when an optional one is absent) or the error
// text "invalid args `{key}` for command `{command}`: {reason}".
std::variant<nlohmann::json, std::string> read_argument(const nlohmann::json& args, std::string_view command,
                                                        ArgSpec spec);

// The reader's description of a value of the wrong kind, e.g. "invalid type: integer `5`, expected a string".
std::string describe_mismatch(const nlohmann::json& value, std::string_view expected);

}  // namespace halvane
