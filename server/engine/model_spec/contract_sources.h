// Checks of one element of a model contract's "sources": the weight format, the named roots, and the
// resource groups "files", "optional_files" and "tensors" whose entries point into a root through a
// resource reference (root id, ":", path relative to that root). Only the document is read: no file is
// touched and no path is resolved. Faults take the contract error form (contract_checks.h).
#pragma once

#include <string>

#include "engine/io/json_value.h"
#include "engine/model_spec/contract_checks.h"

namespace engine::model_spec {

// "safetensors", "gguf", "onnx", "ggml", "pytorch"; shared with the package check.
const KeywordSet& source_format_names();

// `place` is the document label followed by the source's path, e.g. <label>.sources[0].
void validate_resource_source(const io::json::Value& source, const std::string& place);

}  // namespace engine::model_spec
