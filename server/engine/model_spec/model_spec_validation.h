// The validator that every model spec passes before anything else reads it. A document with
// "schema_version" 1 is a model contract and is checked member by member (identity, tasks, modes,
// languages, runtime tags, capabilities, options, packages, dependencies, ui, sources); a document
// without "schema_version" is a legacy model spec of which only "family" and "sources" are checked.
// The first fault ends the check with one std::runtime_error in the contract error form: the label,
// the JSON path of the fault, ": " and the message (contract_checks.h). The one exception to that form is
// the JSON value's own "json number is not an integer" for a fractional "schema_version".
// The keyword tables are process-wide constants built once on first use; validations may run on
// several threads at once. The document is only read.
#pragma once

#include <string>

#include "engine/io/json_value.h"

namespace engine::model_spec {

// `label` names the document's origin, e.g. "model spec '/models/demo.json'".
void validate_model_spec(const io::json::Value& document, const std::string& label);

// The body check of a schema-v1 model contract; validate_model_spec calls it.
void validate_model_contract(const io::json::Value& document, const std::string& label);

}  // namespace engine::model_spec
