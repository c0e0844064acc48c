// Reading of the small YAML configuration files that model packages carry. A document is flattened:
// every scalar under nested mappings becomes one entry under its dotted key (mapping keys joined by "."
// from the root down), every sequence of scalars one list entry; values stay text until a typed getter
// converts them. A second, simpler form reads a root mapping of scalars into a plain key-to-text map.
// Parsing uses libyaml; each call owns its parser, so several threads may parse at once, and a
// YamlConfig is a plain value that any number of threads may read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::model_spec {

struct YamlConfig {
    // Dotted key -> scalar text as the parser delivers it (quotes removed, escapes applied, tags ignored).
    std::unordered_map<std::string, std::string> scalars;
    // Dotted key -> items of a sequence of scalars, in document order. A key may also be in `scalars`.
    std::unordered_map<std::string, std::vector<std::string>> lists;

    // Throws "Missing yaml scalar key: " + key.
    std::string scalar(const std::string& key) const;
    // Decimal prefix conversion (digits after the number are ignored) with the standard conversion's
    // invalid-argument and out-of-range errors; 32-bit range.
    int32_t get_int(const std::string& key) const;
    float get_float(const std::string& key) const;
    // Only the exact texts "true" and "false"; otherwise "yaml boolean key has invalid value: " + key.
    bool get_bool(const std::string& key, bool default_value) const;
    // Empty when the key is absent; conversion errors as get_int / get_float.
    std::optional<int32_t> find_int(const std::string& key) const;
    std::optional<float> find_float(const std::string& key) const;
    // Throws "Missing yaml list key: " + key when the list is absent or empty.
    std::vector<std::string> list(const std::string& key) const;
    std::vector<int32_t> get_int_list(const std::string& key) const;
};

// Exactly one document whose root is a mapping (an empty stream gives an empty configuration).
// A later scalar under the same dotted key replaces the earlier one; pairs with an empty key are skipped.
// Aliases are flattened as copies of their anchored node; an alias inside the node it names, nesting
// deeper than a fixed limit, or aliases that expand the document beyond a fixed number of nodes are
// refused, so that a small hostile file cannot recurse without end or grow exponentially.
YamlConfig parse_yaml_config(std::string_view text);

// One document whose root mapping holds only scalar values; a later equal key replaces the earlier value.
std::unordered_map<std::string, std::string> parse_flat_yaml(std::string_view text);

}  // namespace engine::model_spec
