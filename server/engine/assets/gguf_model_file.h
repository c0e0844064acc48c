// How a model path leads to a GGUF file: the GGUF files of a folder, the one that stands for a model
// folder ("model.gguf", else the folder's only GGUF file), the model's root folder (the cache folder of
// the files the GGUF embeds, when it embeds any), and the model contract embedded in GGUF metadata.
// Metadata is read with ggml's GGUF reader without tensor data; nothing is cached between calls.
// Every failure is an exception with a one-line message; safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace engine::assets {

// The contract embedded in a GGUF file; both texts are non-empty.
struct EmbeddedModelSpec {
    std::string family;
    std::string json;  // the contract's JSON text as stored, not parsed
};

struct GgufModelLocation {
    std::filesystem::path root;                      // weakly canonical model root folder
    std::optional<std::filesystem::path> gguf_file;  // weakly canonical, when the model path led to a GGUF
};

// Regular files directly in `folder` whose extension is ".gguf" in any letter case, in ascending path
// order; empty when `folder` is not a folder.
std::vector<std::filesystem::path> list_gguf_files(const std::filesystem::path& folder);

// folder / "model.gguf" when that is a regular file, else the folder's only GGUF file, else nothing.
std::optional<std::filesystem::path> find_model_gguf(const std::filesystem::path& folder);

// A folder leads to folder / default_file_name, else to find_model_gguf of it; a file leads to itself
// (a path that is neither fails with "model path does not exist: " + path). A GGUF result that embeds
// files has those files written to their cache folder, which becomes the root; otherwise the root is
// the model folder.
GgufModelLocation resolve_gguf_model_file(const std::filesystem::path& model_path,
                                          const std::string& default_file_name);

// The contract of the keys "mellorin.model_spec.version" (u32, must be 1), "mellorin.model_spec.family"
// and "mellorin.model_spec.json" (strings); empty when none of the three is present. Fails with
// "failed to read GGUF metadata: " + path, "GGUF embedded model spec metadata is invalid",
// "unsupported GGUF embedded model spec version: " + version, or "GGUF embedded model spec is empty".
std::optional<EmbeddedModelSpec> read_gguf_embedded_model_spec(const std::filesystem::path& path);

}  // namespace engine::assets
