// The two fixed, process-wide tables that keep option declarations consistent across model families:
// the option presets (named, ordered lists of enum values that an enum option may name instead of
// listing its own) and the shared option names (names that many families use, each bound to the
// option types under which any contract may declare it). Each table is built on the first call of its
// accessor under the thread-safe initialisation of function-local statics and only read afterwards, so
// any number of threads may use them without locking. Lookups compare the whole key byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace engine::model_spec {

// Preset name -> its values, in the order they become an enum option's values.
using OptionPresetTable = std::unordered_map<std::string, std::vector<std::string>>;
// Shared option name -> the option type names it may be declared with.
using SharedOptionTypeTable = std::unordered_map<std::string, std::unordered_set<std::string>>;

const OptionPresetTable& option_presets();

// The values of the preset with exactly this name; throws "unknown model spec option preset: " + name.
const std::vector<std::string>& find_option_preset(std::string_view name);

const SharedOptionTypeTable& shared_option_types();

}  // namespace engine::model_spec
