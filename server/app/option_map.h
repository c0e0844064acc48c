// How JSON values from configuration files and request bodies become model options. Every model
// option travels as text, whatever JSON type it arrived with, so that the configuration reader and
// every request parser agree on one rule; whoever finally reads an option converts it to its own type.
// All functions are pure, keep no state and may run on any thread; failures are std::runtime_error
// with one-line messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io/json_value.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

using OptionMap = engine::runtime::OptionMap;

// A string as it is; a boolean as "true"/"false"; a whole number below 2^53 in magnitude in fixed
// notation ("42", "-0"); any other number as the shared JSON writer prints it ("0.7", "1e+16");
// null, arrays and objects as their compact JSON text.
std::string option_text_from_json(const engine::io::json::Value& value);

// Null (or no value at all) gives an empty map; an object gives one entry per member; any other kind
// throws "json value is not an object".
OptionMap json_to_option_map(const engine::io::json::Value* value);

// A request member read as a flag: absent or null is false; JSON booleans and the strings "true",
// "1", "false", "0" are accepted; anything else throws `name` + " must be a boolean".
bool json_bool_field(const engine::io::json::Value& object, std::string_view name);

// A request's own busy time-out in ms ("busy_timeout_ms"): absent gives none; a number must be
// whole and within 0..2147483647; a member of any other kind counts as 0.
std::optional<int32_t> request_busy_timeout(const engine::io::json::Value& object);

}  // namespace quorvel::server
