// Checks of one option declaration of a model contract ("options"."request" / "session" / "load"):
// its name rule by scope, its type from the option type vocabulary and the shared option names, enum
// presets and values, the default against type and bounds, and the description. Faults take the
// contract error form (contract_checks.h); the first one ends the check. The keyword sets are built
// once on first use and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "engine/io/json_value.h"
#include "engine/model_spec/contract_checks.h"

namespace engine::model_spec {

// {"load", "session", "request"}.
const KeywordSet& option_scope_names();

// `scope` is "request", "session" or "load"; `place` is the label followed by ".options.<scope>[i]".
void validate_option_declaration(const io::json::Value& declaration, std::string_view family, std::string_view scope,
                                 const std::string& place);

// A name without "." passes; a dotted name must be "<family>." followed by at least one character.
void validate_dotted_option_name(std::string_view name, std::string_view family, const std::string& place);

}  // namespace engine::model_spec
