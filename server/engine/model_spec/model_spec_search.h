// Finding and reading a model family's contract (its "model spec"). Families ask by family name only;
// what the search knows of the model comes from the calling thread's ModelSpecContext
// (model_spec_context.h). Contracts come from an override named by the user, the contract embedded in
// the model's GGUF file (pseudo path "@gguf/<family>.json"), the contracts compiled into the program
// ("@builtin/<family>.json", builtin_model_specs.h), and "<family>.json" files beside the model or in
// "model_specs" folders from the current folder up to the root. Two searches share the context:
//  - resolve_model_spec_path (model families, asset loading): any embedded contract, legacy included,
//    then a compiled-in one, then the folders beside the model before the "model_specs" walk;
//  - resolve_model_contract_spec_path (the runtime contract): wants a current contract, warns once per
//    thread and family about a legacy embedded one, walks only the "model_specs" folders before the
//    compiled-in contracts, and fails when a GGUF model embeds no contract.
// The model's GGUF metadata is read at most once per scope; a failure to read it is reported by every
// search of that scope. Failures are exceptions with one-line messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/json_value.h"

namespace engine::model_spec {

std::filesystem::path resolve_model_spec_path(std::string_view family);
std::filesystem::path find_model_spec(std::string family);
std::filesystem::path resolve_model_contract_spec_path(std::string_view family);

// Reads a path that a search returned (a file or a pseudo path) and validates it
// (model_spec_validation.h) under the label of describe_model_spec_source.
io::json::Value read_model_spec_json(const std::filesystem::path& path);
io::json::Value load_model_spec(const std::filesystem::path& path);

// "embedded GGUF model spec for family '<family>'", "builtin model spec for family '<family>'" or
// "model spec '<path>'".
std::string describe_model_spec_source(const std::filesystem::path& path);

// An existing regular file whose extension, lower-cased, is ".gguf".
bool is_gguf_path(const std::filesystem::path& path);

// The source's member "format" as text (the JSON value's errors pass through).
std::string source_format(const io::json::Value& source);

// "model directory contains <n> GGUF files: <folder>; found: <names>; pass one of them directly with
// --model, or keep a single GGUF in the directory".
std::string describe_multiple_gguf_files(const std::filesystem::path& folder,
                                         const std::vector<std::filesystem::path>& files);

}  // namespace engine::model_spec
