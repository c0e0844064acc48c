// Checks of a model contract's "dependencies": each entry names another model family ("model") or a
// bundled one ("bundled_model" with a "path"), is tied to one of the contract's own local options, and is
// either always required or required under typed conditions that compare one option's public key with a
// value. Faults take the contract error form (contract_checks.h); the first one ends the check.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/io/json_value.h"
#include "engine/model_spec/contract_checks.h"

namespace engine::model_spec {

// The option names of one scope as declared, and their public keys (a request option's key is its
// name; a session or load option's key is "<family>.<name>").
struct DeclaredOptionNames {
    KeywordSet names;
    KeywordSet public_keys;
};

// Keyed by scope: "request", "session", "load".
using DeclaredOptionsByScope = std::unordered_map<std::string, DeclaredOptionNames>;

// `place` is the label followed by ".dependencies".
void validate_dependencies(const io::json::Value& dependencies, std::string_view family,
                           const DeclaredOptionsByScope& declared, const std::string& place);

}  // namespace engine::model_spec
