// JSON to option text. Whole numbers are printed in fixed notation so that "42" and 42 and 42.0 give
// the same option; anything the fixed form could not print exactly goes through the JSON writer.
#include "app/option_map.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

namespace json = engine::io::json;

// 2^53: below it every whole double is exact, so its fixed-notation text reads back unchanged.
constexpr double kLargestExactWholeNumber = 9007199254740992.0;

}  // namespace

std::string option_text_from_json(const json::Value& value) {
    if (value.is_string()) {
        return value.as_string();
    }
    if (value.is_bool()) {
        return value.as_bool() ? "true" : "false";
    }
    if (value.is_number()) {
        const double number = value.as_number();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < kLargestExactWholeNumber) {
            char text[32];
            std::snprintf(text, sizeof(text), "%.0f", number);
            return text;
        }
        return json::json_number_text(number);
    }
    return json::serialize_json(value);
}

OptionMap json_to_option_map(const json::Value* value) {
    OptionMap options;
    if (value == nullptr || value->is_null()) {
        return options;
    }
    for (const auto& [name, member] : value->as_object()) {
        options[name] = option_text_from_json(member);
    }
    return options;
}

bool json_bool_field(const json::Value& object, std::string_view name) {
    const json::Value* member = object.find(name);
    if (member == nullptr || member->is_null()) {
        return false;
    }
    if (member->is_bool()) {
        return member->as_bool();
    }
    if (member->is_string()) {
        const std::string& text = member->as_string();
        if (text == "true" || text == "1") {
            return true;
        }
        if (text == "false" || text == "0") {
            return false;
        }
    }
    throw std::runtime_error(std::string(name) + " must be a boolean");
}

std::optional<int32_t> request_busy_timeout(const json::Value& object) {
    const json::Value* member = object.find("busy_timeout_ms");
    if (member == nullptr) {
        return std::nullopt;
    }
    // Read as 0, a string, a boolean or null would take away the bound the client asked for.
    if (!member->is_number() || !std::isfinite(member->number) || std::trunc(member->number) != member->number) {
        throw std::runtime_error("busy_timeout_ms must be an integer");
    }
    const double timeout_ms = member->number;
    if (timeout_ms < 0) {
        throw std::runtime_error("busy_timeout_ms must be >= 0 (0 means no client-side bound)");
    }
    // The field is 32 bits wide: a larger bound must not wrap into a short or negative one.
    if (timeout_ms > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("busy_timeout_ms must be <= 2147483647");
    }
    return static_cast<int32_t>(timeout_ms);
}

}  // namespace quorvel::server
