// Choosing which of a model contract's sources fits what lies on disk (a GGUF file, a folder holding
// one, or a folder of safetensors files), resolving that source's named roots, and turning resource
// references (root id, ":", path relative to the root) into paths. Failures are exceptions with
// one-line messages; while a source is being taken they are wrapped as
// "failed to select GGUF|safetensors source from <label>: <message>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/io/json_value.h"

namespace engine::model_spec {

// Root id -> weakly canonical folder or file.
using ModelSourceRoots = std::unordered_map<std::string, std::filesystem::path>;

struct SelectedModelSource {
    std::filesystem::path model_root;  // weakly canonical folder the registry resolves model files against
    io::json::Value source;            // copy of the chosen element of "sources"
    ModelSourceRoots roots;
    std::string label;   // the contract's label (describe_model_spec_source)
    std::string format;  // "gguf" or "safetensors"
};

// Reads and validates the contract ("failed to parse <label>: ..."), wants the GGUF format when the
// model path is a GGUF file or a folder with one that stands for the model (several without a
// "model.gguf" fail with describe_multiple_gguf_files), else safetensors, and takes the first source of
// that format ("no gguf|safetensors model source in <label>" when none).
SelectedModelSource select_model_source(const std::filesystem::path& model_path,
                                        const std::filesystem::path& contract_path);

// Every member of the source's "roots": "$gguf" stands for the GGUF file ("model source requires a GGUF
// root: " + id without one), any other value is joined to the base folder; each must exist
// ("missing model root: " + id + "=" + path).
ModelSourceRoots resolve_source_roots(const std::filesystem::path& base_folder, const io::json::Value& source,
                                      const std::optional<std::filesystem::path>& gguf_file);

// The root's path joined with the text after the first ":" (the root itself when that text is empty);
// not checked for existence. Fails with "invalid model resource reference: " + reference or
// "unknown model resource root: " + root id.
std::filesystem::path resolve_resource_reference(const ModelSourceRoots& roots, const std::string& reference);

struct TensorResourceLocation {
    std::filesystem::path path;
    std::string tensor_namespace;  // "prefix" of an object entry; empty for none
};

// A reference text, or an object with "source" (required: "model tensor source object requires source")
// and an optional "prefix".
TensorResourceLocation make_tensor_resource(const ModelSourceRoots& roots, const io::json::Value& entry);

}  // namespace engine::model_spec
