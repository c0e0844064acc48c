// The per-thread context of model contract resolution. A family's loader asks for its contract by
// family name only; what the search knows of the model being loaded (the user's contract override and
// the model path) comes from this context, which a ModelSpecResolutionScope fills for the duration of
// one model load and restores afterwards. All state is thread-local: loads on different threads never
// see each other's override, model path or cached GGUF contract, and no lock is taken.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/assets/gguf_model_file.h"

namespace engine::model_spec {

struct ModelSpecContext {
    // A contract file, or a folder holding "<family>.json".
    std::optional<std::filesystem::path> spec_override;
    // The model being loaded (file or folder), as the scope was given it.
    std::optional<std::filesystem::path> model_path;
    // The contract embedded in the context GGUF, read at most once per scope by the contract search.
    std::optional<assets::EmbeddedModelSpec> embedded_spec;
    // `embedded_spec` has been filled for the current scope (also when there is no GGUF or it embeds none).
    bool primed = false;
    // Why reading the context GGUF failed in this scope, so that every later search of the scope reports
    // the same failure instead of going on as if the GGUF embedded nothing.
    std::exception_ptr embedded_spec_failure;
    // Families whose legacy-contract warning this thread has printed; only grows.
    std::unordered_set<std::string> legacy_warned_families;
};

// The calling thread's context, created empty on the thread's first use.
ModelSpecContext& model_spec_context();

// Sets the thread's override and model path for its lifetime and empties the cached GGUF contract;
// the destructor (also on an exception) restores the previous override and model path and empties the
// cache again. An empty override or model path leaves the field empty. Scopes nest.
class ModelSpecResolutionScope {
public:
    ModelSpecResolutionScope(std::optional<std::filesystem::path> spec_override,
                             const std::filesystem::path& model_path);
    ~ModelSpecResolutionScope();
    ModelSpecResolutionScope(const ModelSpecResolutionScope&) = delete;
    ModelSpecResolutionScope& operator=(const ModelSpecResolutionScope&) = delete;

private:
    std::optional<std::filesystem::path> saved_override_;
    std::optional<std::filesystem::path> saved_model_path_;
};

}  // namespace engine::model_spec
