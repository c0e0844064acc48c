// The runtime reading of a family's model contract: its identity, what it can do, and the options it
// declares per scope. The contract document was validated when it was read; this second, lighter
// reader takes only the members the running engine needs, and its own failures are those of the
// JSON accessors. A contract in the older form (no "schema_version") yields no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/io/json_value.h"
#include "engine/model_spec/option_spec.h"
#include "engine/runtime/task_records.h"

namespace engine::model_spec {

// Immutable once built; shared by a loaded model and its sessions.
struct ModelContract {
    runtime::LoadedModelInfo info;
    runtime::ModelCapabilities capabilities;
    std::vector<OptionSpec> request_option_specs;
    std::vector<OptionSpec> session_option_specs;
    std::vector<OptionSpec> load_option_specs;
    std::unordered_set<std::string> request_option_names;
    std::unordered_set<std::string> session_option_names;
    std::unordered_set<std::string> load_option_names;
};

// Finds, validates and reads the family's contract in the calling thread's resolution scope.
std::optional<ModelContract> read_model_runtime_contract(std::string_view family);

// The family's contract document, found and validated by the contract search.
io::json::Value read_spec_json(std::string_view family);

// The readers of the record's parts, each taking the whole contract document.
runtime::LoadedModelInfo read_model_identity(const io::json::Value& spec);
runtime::ModelCapabilities parse_model_capabilities(const io::json::Value& spec);
void parse_option_contract(const io::json::Value& spec, ModelContract& contract);
// One scope's declarations; a non-empty prefix names them "<prefix>.<name>".
std::vector<OptionSpec> parse_option_declarations(const io::json::Value& declarations, std::string_view prefix);

// The strings of an optional array member (absent or not an array: none).
std::vector<std::string> optional_string_list(const io::json::Value& object, std::string_view name);
// The strings of a required array member.
std::vector<std::string> required_string_list(const io::json::Value& object, std::string_view name);
// Whether any member of the capabilities object lists `word`.
bool capability_listed(const io::json::Value& capabilities, std::string_view word);
// Appends the file paths named by one resource member ("files", "optional_files", "tensors").
void append_reference_paths(std::vector<std::string>& paths, const io::json::Value* member);

}  // namespace engine::model_spec
