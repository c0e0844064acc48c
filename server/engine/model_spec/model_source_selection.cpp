/*
 * Picks the contract source that matches the model on disk and resolves its references to paths.
 * The model path decides the wanted format, the first source of that format is taken, and its
 * named roots are made into existing, weakly canonical paths. Later lookups need only that root
 * map: a reference's root id selects an entry and the rest is appended to it. Nothing is cached,
 * so each selection reads the contract and the disk again.
 */
#include "engine/model_spec/model_source_selection.h"

#include <stdexcept>

#include "engine/assets/gguf_model_file.h"
#include "engine/model_spec/model_spec_search.h"

namespace engine::model_spec {
namespace fs = std::filesystem;
namespace {

constexpr const char* kGgufRootValue = "$gguf";
constexpr const char* kDefaultGgufFileName = "model.gguf";

enum class ModelFormat { gguf, safetensors };

std::string format_keyword(ModelFormat format) {
    return format == ModelFormat::gguf ? "gguf" : "safetensors";
}
std::string format_title(ModelFormat format) {
    return format == ModelFormat::gguf ? "GGUF" : "safetensors";
}

// The folder that a model path stands for, made weakly canonical; a bare file name stands in the current
// folder.
fs::path model_folder(const fs::path& model_path) {
    if (fs::is_directory(model_path)) {
        return fs::weakly_canonical(model_path);
    }
    if (!fs::is_regular_file(model_path)) {
        throw std::runtime_error("model path does not exist: " + model_path.string());
    }
    // A bare name such as "model.gguf" has an empty parent path, which is replaced by "." before
    // it is made canonical.
    const fs::path parent = model_path.parent_path();
    return fs::weakly_canonical(parent.empty() ? fs::path(".") : parent);
}

// The order of the tests matters. A GGUF file, or a folder for which find_model_gguf settles on
// one, wins at once; only when that finds nothing does a count above one become an error instead
// of falling through to safetensors.
ModelFormat wanted_format(const fs::path& model_path) {
    if (is_gguf_path(model_path) || assets::find_model_gguf(model_path)) {
        return ModelFormat::gguf;
    }
    const std::vector<fs::path> files = assets::list_gguf_files(model_path);
    if (files.size() > 1) {
        throw std::runtime_error(describe_multiple_gguf_files(model_path, files));
    }
    return ModelFormat::safetensors;
}

}  // namespace

SelectedModelSource select_model_source(const fs::path& model_path, const fs::path& contract_path) {
    const fs::path folder = model_folder(model_path);
    const std::string label = describe_model_spec_source(contract_path);
    // Declared outside the try block because the sources, and later the chosen pointer, refer into
    // it until the function ends.
    io::json::Value contract;
    try {
        contract = read_model_spec_json(contract_path);
    } catch (const std::exception& failure) {
        throw std::runtime_error("failed to parse " + label + ": " + failure.what());
    }
    const io::json::Value::Array& sources = contract.at("sources").as_array();
    const ModelFormat format = wanted_format(model_path);

    const io::json::Value* chosen = nullptr;
    // Contract order decides between sources of equal format: the first match ends the search, so
    // a second "gguf" source would not be considered.
    for (const io::json::Value& source : sources) {
        if (source_format(source) == format_keyword(format)) {
            chosen = &source;
            break;
        }
    }
    if (chosen == nullptr) {
        throw std::runtime_error("no " + format_keyword(format) + " model source in " + label);
    }

    try {
        SelectedModelSource selected;
        const std::string chosen_format = source_format(*chosen);
        if (chosen_format == "gguf") {
            assets::GgufModelLocation location = assets::resolve_gguf_model_file(model_path, kDefaultGgufFileName);
            selected.roots = resolve_source_roots(location.root, *chosen, location.gguf_file);
            // The move must follow resolve_source_roots, which still needs location.root as its
            // base folder.
            selected.model_root = std::move(location.root);
        } else if (chosen_format == "safetensors") {
            selected.roots = resolve_source_roots(folder, *chosen, std::nullopt);
            selected.model_root = folder;
        } else {
            throw std::runtime_error("unsupported model source format: " + chosen_format);
        }
        // A copy is needed here, as the contract that owns the chosen element is destroyed on
        // return.
        selected.source = *chosen;
        selected.label = label;
        selected.format = chosen_format;
        return selected;
    } catch (const std::exception& failure) {
        throw std::runtime_error("failed to select " + format_title(format) + " source from " + label + ": " +
                                 failure.what());
    }
}

// Stops at the first root that can't be resolved, so a returned map holds every declared root. For
// base "/m" and a member "weights" with the value "sub", the entry is "weights" -> "/m/sub",
// provided that it exists and involves no symbolic links.
ModelSourceRoots resolve_source_roots(const fs::path& base_folder, const io::json::Value& source,
                                      const std::optional<fs::path>& gguf_file) {
    ModelSourceRoots roots;
    for (const auto& [root_id, value] : source.at("roots").as_object()) {
        const std::string& text = value.as_string();
        fs::path root;
        if (text == kGgufRootValue) {
            if (!gguf_file) {
                throw std::runtime_error("model source requires a GGUF root: " + root_id);
            }
            // The root here is the file itself, not its folder, which is why the check below
            // accepts regular files as well as directories.
            root = *gguf_file;
        } else {
            root = base_folder / text;
        }
        if (!fs::is_directory(root) && !fs::is_regular_file(root)) {
            throw std::runtime_error("missing model root: " + root_id + "=" + root.string());
        }
        roots[root_id] = fs::weakly_canonical(root);
    }
    return roots;
}

fs::path resolve_resource_reference(const ModelSourceRoots& roots, const std::string& reference) {
    const std::size_t colon = reference.find(':');
    // Both a missing colon and an empty root id are refused, so "config.json" and ":config.json"
    // fail alike.
    if (colon == std::string::npos || colon == 0) {
        throw std::runtime_error("invalid model resource reference: " + reference);
    }
    const std::string root_id = reference.substr(0, colon);
    const std::string rest = reference.substr(colon + 1);
    const auto root = roots.find(root_id);
    if (root == roots.end()) {
        throw std::runtime_error("unknown model resource root: " + root_id);
    }
    // Joining an empty path would append a trailing separator, turning the root "/m/model.gguf"
    // into "/m/model.gguf/", which no longer names the file. Returning the root unchanged lets
    // "weights:" refer to a single-file root.
    return rest.empty() ? root->second : root->second / rest;
}

// A plain text leaves the namespace empty. An object such as {"source": "weights:a.safetensors",
// "prefix": "enc"} gives the same path as its source text alone, plus the namespace "enc".
TensorResourceLocation make_tensor_resource(const ModelSourceRoots& roots, const io::json::Value& entry) {
    if (entry.is_string()) {
        return {resolve_resource_reference(roots, entry.string), {}};
    }
    const io::json::Object& object = entry.as_object();
    const io::json::Value* source = object.find("source");
    if (source == nullptr) {
        throw std::runtime_error("model tensor source object requires source");
    }
    TensorResourceLocation location;
    if (const io::json::Value* prefix = object.find("prefix")) {
        location.tensor_namespace = prefix->as_string();
    }
    location.path = resolve_resource_reference(roots, source->as_string());
    return location;
}

}  // namespace engine::model_spec
