/*
 * Turns a model path into a GGUF file and a root folder, and reads the model spec that a GGUF can
 * carry in its metadata. Resolution tries the caller's default file name first and searches the
 * folder only when that file is missing; the extension test then decides whether the result counts
 * as a GGUF at all. Files embedded in the GGUF move the root away from the model folder. Reading
 * the spec is a separate step that resolution does not run, so a resolved path says nothing about
 * whether the spec is valid.
 */
#include "engine/assets/gguf_model_file.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/core/text_utils.h"
#include "ggml-cpp.h"
#include "gguf.h"

namespace engine::assets {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSpecVersionKey = "mellorin.model_spec.version";
constexpr const char* kSpecFamilyKey = "mellorin.model_spec.family";
constexpr const char* kSpecJsonKey = "mellorin.model_spec.json";
constexpr uint32_t kSupportedSpecVersion = 1;

// The extension is lower-cased first, so "a.GGUF" passes; a file named just ".gguf" has no
// extension in std::filesystem terms and does not.
bool has_gguf_extension(const fs::path& path) {
    return core::ascii_lower(path.extension().string()) == ".gguf";
}

// The folder a model path stands for: itself when it is a folder, else the folder holding it (the
// current folder for a bare file name).
fs::path model_folder_of(const fs::path& model_path) {
    if (fs::is_directory(model_path)) {
        return model_path;
    }
    const fs::path parent = model_path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::vector<fs::path> list_gguf_files(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) {
        return files;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && has_gguf_extension(entry.path())) {
            files.push_back(folder / entry.path().filename());
        }
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<fs::path> find_model_gguf(const fs::path& folder) {
    fs::path candidate = folder / "model.gguf";
    if (fs::is_regular_file(candidate)) {
        return candidate;
    }
    std::vector<fs::path> files = list_gguf_files(folder);
    // With two or more candidates there is no basis for choosing, so the result is empty, just as
    // with none.
    if (files.size() == 1) {
        return std::move(files.front());
    }
    return std::nullopt;
}

GgufModelLocation resolve_gguf_model_file(const fs::path& model_path, const std::string& default_file_name) {
    fs::path candidate;
    if (fs::is_directory(model_path)) {
        candidate = model_path / default_file_name;
        // When the search finds nothing either, the candidate stays the missing default path, and
        // the regular-file test further down turns that into a location without a GGUF file.
        if (!fs::is_regular_file(candidate)) {
            if (std::optional<fs::path> found = find_model_gguf(model_path)) {
                candidate = std::move(*found);
            }
        }
    } else {
        if (!fs::is_regular_file(model_path)) {
            throw std::runtime_error("model path does not exist: " + model_path.string());
        }
        candidate = model_path;
    }

    GgufModelLocation location;
    // A default file of another format, say "model.safetensors", exists but fails the extension
    // test: gguf_file stays empty and the root is the model folder.
    if (fs::is_regular_file(candidate) && has_gguf_extension(candidate)) {
        location.gguf_file = fs::weakly_canonical(candidate);
        if (!read_gguf_sidecars(candidate).empty()) {
            location.root = materialize_gguf_sidecars(candidate);
            return location;
        }
    }
    location.root = fs::weakly_canonical(model_folder_of(model_path));
    return location;
}

std::optional<EmbeddedModelSpec> read_gguf_embedded_model_spec(const fs::path& path) {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    const gguf_context_ptr owner(gguf_init_from_file(path.c_str(), params));
    if (!owner) {
        throw std::runtime_error("failed to read GGUF metadata: " + path.string());
    }
    const gguf_context* context = owner.get();
    const int64_t version_id = gguf_find_key(context, kSpecVersionKey);
    const int64_t family_id = gguf_find_key(context, kSpecFamilyKey);
    const int64_t json_id = gguf_find_key(context, kSpecJsonKey);
    if (version_id < 0 && family_id < 0 && json_id < 0) {
        return std::nullopt;
    }
    // The id tests come first so that a negative id never reaches the type getters, and the types
    // are settled before any value is read as that type.
    if (version_id < 0 || family_id < 0 || json_id < 0 || gguf_get_kv_type(context, version_id) != GGUF_TYPE_UINT32 ||
        gguf_get_kv_type(context, family_id) != GGUF_TYPE_STRING ||
        gguf_get_kv_type(context, json_id) != GGUF_TYPE_STRING) {
        throw std::runtime_error("GGUF embedded model spec metadata is invalid");
    }
    const uint32_t version = gguf_get_val_u32(context, version_id);
    if (version != kSupportedSpecVersion) {
        throw std::runtime_error("unsupported GGUF embedded model spec version: " + std::to_string(version));
    }
    // The getters return pointers into the GGUF context; the spec's own strings copy the text
    // before the context is freed on return.
    EmbeddedModelSpec spec{gguf_get_val_str(context, family_id), gguf_get_val_str(context, json_id)};
    if (spec.family.empty() || spec.json.empty()) {
        throw std::runtime_error("GGUF embedded model spec is empty");
    }
    return spec;
}

}  // namespace engine::assets
