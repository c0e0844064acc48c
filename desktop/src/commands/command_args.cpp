// Argument reading follows the JSON reader's wording for mismatches ("invalid type: ..., expected ..."), so
// every page shows the same kind of text whatever the command.
#include "commands/command_args.h"

#include <cstdint>
#include <limits>

#include "settings/settings.h"

namespace halvane {
namespace {

using nlohmann::json;

// Checks one argument of a page command and words the refusal. read_argument looks the key up,
// settles absence and passes a present value to check_kind, which tests the JSON type itself or
// delegates to the helpers for integers, text members and turns. Each checker returns nullopt for
// a match and a bare reason otherwise; read_argument alone puts the key and command in front.
// Wrong types get their wording from describe_mismatch, which asks unexpected for the received
// side. Nothing is kept between calls, and an accepted value is handed back unconverted.
std::string unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            // dump() adds the quotes and escapes. The replace handler matters because the default
            // one throws on invalid UTF-8, which would lose the error text being built.
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// A float is refused by type even when it is whole: 5.0 gives "floating point", not an accepted 5.
// `max` must not be negative, since it is cast to unsigned below.
std::optional<std::string> check_integer(const json& value, long long min, long long max, std::string_view name) {
    if (!value.is_number_integer()) return describe_mismatch(value, name);
    if (value.is_number_unsigned()) {
        // Compared as unsigned because a value from 2^63 up would turn negative as a long long:
        // 18446744073709551615 would become -1 and pass the i32 range. `min` needs no test here,
        // as both callers pass zero or less.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
            return "invalid value: integer `" + value.dump() + "`, expected " + std::string(name);
        }
        return std::nullopt;
    }
    // Only integers stored as signed get here, typically negative ones: -1 fails for u32 (min 0)
    // but passes for i32.
    long long v = value.get<long long>();
    if (v < min || v > max) return "invalid value: integer `" + value.dump() + "`, expected " + std::string(name);
    return std::nullopt;
}

std::optional<std::string> check_text_members(const json& value, std::initializer_list<const char*> members,
                                              std::string_view record) {
    if (!value.is_object()) return describe_mismatch(value, "struct " + std::string(record));
    // The first member that fails, in list order, decides the reason. A member that is present but
    // null is a type mismatch, not a missing field, and members outside the list are ignored.
    for (const char* member : members) {
        auto it = value.find(member);
        if (it == value.end()) return "missing field `" + std::string(member) + "`";
        if (!it->is_string()) return describe_mismatch(*it, "a string");
    }
    return std::nullopt;
}

// A turn is an object with the text members "voice" and "text", or the pair [voice, text].
std::optional<std::string> check_turn(const json& turn) {
    if (!turn.is_array()) return check_text_members(turn, {"voice", "text"}, "TurnArg");
    // Types are checked before the length, and only for the first two elements: [5] is reported as
    // a wrong type, ["a"] as invalid length 1, and ["a", "b", 5] as invalid length 3.
    for (std::size_t i = 0; i < turn.size() && i < 2; ++i) {
        if (!turn[i].is_string()) return describe_mismatch(turn[i], "a string");
    }
    if (turn.size() < 2) {
        return "invalid length " + std::to_string(turn.size()) + ", expected struct TurnArg with 2 elements";
    }
    if (turn.size() > 2) return "invalid length " + std::to_string(turn.size()) + ", expected fewer elements in array";
    return std::nullopt;
}

// Checks `value` (present, possibly null) against `kind`; returns the reason of a mismatch.
std::optional<std::string> check_kind(const json& value, ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
        // The optional kinds need no null case in this switch, because read_argument has already
        // answered a null for them.
        case ArgKind::optional_text:
            if (!value.is_string()) return describe_mismatch(value, "a string");
            return std::nullopt;
        case ArgKind::optional_number:
            if (!value.is_number()) return describe_mismatch(value, "f32");
            return std::nullopt;
        case ArgKind::optional_unsigned:
            return check_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ArgKind::optional_text_list:
            if (!value.is_array()) return describe_mismatch(value, "a sequence");
            for (const json& item : value) {
                if (!item.is_string()) return describe_mismatch(item, "a string");
            }
            return std::nullopt;
        case ArgKind::boolean:
            if (!value.is_boolean()) return describe_mismatch(value, "a boolean");
            return std::nullopt;
        case ArgKind::int32:
            return check_integer(value, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), "i32");
        case ArgKind::settings:
            if (!value.is_object() && !value.is_array()) return describe_mismatch(value, "struct Settings");
            // The parser takes text, so the value is serialised again. Its result only decides
            // acceptance; the caller still receives the original JSON.
            if (!settings::parse(value.dump(-1, ' ', false, json::error_handler_t::replace))) {
                return std::string(
                    "invalid value: settings that do not follow the rules of settings.json, "
                    "expected struct Settings");
            }
            return std::nullopt;
        case ArgKind::r2_config:
            return check_text_members(value, {"accountId", "bucket", "accessKeyId", "secretAccessKey"}, "R2Config");
        case ArgKind::turn_list:
            if (!value.is_array()) return describe_mismatch(value, "a sequence");
            for (const json& turn : value) {
                // The first bad turn ends the check, and an empty list is accepted.
                if (auto reason = check_turn(turn)) return reason;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Keep this in step with ArgKind: an optional kind left out here would be refused as a missing key
// when absent, and as a wrong type when null.
bool is_optional(ArgKind kind) {
    return kind == ArgKind::optional_text || kind == ArgKind::optional_number || kind == ArgKind::optional_unsigned ||
           kind == ArgKind::optional_text_list;
}

}  // namespace

std::string describe_mismatch(const json& value, std::string_view expected) {
    return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::variant<json, std::string> read_argument(const json& args, std::string_view command, ArgSpec spec) {
    std::string prefix = "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) + "`: ";
    const json* value = nullptr;
    // Arguments that are not an object are treated like an object without the key, so optional
    // arguments still read as absent.
    if (args.is_object()) {
        auto it = args.find(spec.key);
        if (it != args.end()) value = &*it;
    }
    // A null for a required kind passes on to check_kind and is reported as "invalid type: null",
    // while a key that is not there is reported as missing.
    if (!value || (value->is_null() && is_optional(spec.kind))) {
        if (is_optional(spec.kind)) return json(nullptr);
        if (!value) {
            return prefix + "command " + std::string(command) + " missing required key " + std::string(spec.key);
        }
    }
    if (auto reason = check_kind(*value, spec.kind)) return prefix + *reason;
    // A text argument comes back as a JSON string, so the std::string alternative of the result
    // holds errors only.
    return *value;
}

}  // namespace halvane
