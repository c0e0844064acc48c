// One option declared by a model contract, as the running engine keeps it.
#pragma once

#include <optional>
#include <string>

namespace engine::model_spec {

struct OptionSpec {
    // A request option keeps its declared name; session and load options are "<family>.<name>".
    std::string name;
    // The declared type; for "enum" the allowed values joined with "|".
    std::string type_text;
    std::string description;
    bool required = false;
    // Compact JSON text of "default", "min" and "max" when the declaration has them.
    std::optional<std::string> default_json;
    std::optional<std::string> min_json;
    std::optional<std::string> max_json;
};

}  // namespace engine::model_spec
