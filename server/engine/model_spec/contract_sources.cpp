/*
 * Checks one source from the outside in: format, then roots, then the resource groups whose
 * entries refer back to those roots. Roots must be complete before a group is read, because an
 * entry is accepted only if the root id in its reference is a key of the roots object. Both forms
 * of an entry are reduced to such an id and share a single lookup.
 */
#include "engine/model_spec/contract_sources.h"

#include <array>
#include <string_view>

namespace engine::model_spec {
namespace {

// Returns the root id of a well-formed reference; raises "invalid resource reference" otherwise.
std::string reference_root_id(const std::string& reference, const std::string& place) {
    // The first colon ends the id, so "weights:a/b.bin" gives "weights" and "w:a:b" gives "w" with
    // the rest left to the path. A colon at position 0 would mean an empty id, and a text without
    // one, the empty string included, names no root.
    const std::size_t colon = reference.find(':');
    if (colon == std::string::npos || colon == 0) {
        raise_model_spec_error(place, "invalid resource reference '" + reference + "'");
    }
    return reference.substr(0, colon);
}

// An entry is either the bare reference or an object with source and an optional prefix. A
// malformed reference in an object is reported at ".source", but an unknown root is reported at
// the entry itself in both forms.
void validate_resource_entry(const io::json::Value& entry, const io::json::Object& roots,
                             const std::string& entry_place) {
    std::string root_id;
    if (entry.is_string()) {
        root_id = reference_root_id(entry.string, entry_place);
    } else if (!entry.is_object()) {
        raise_model_spec_error(entry_place, "expected object");
    } else {
        const io::json::Value& source = require_field(entry, "source", entry_place);
        const std::string source_place = entry_place + ".source";
        root_id = reference_root_id(require_non_empty_string(source, source_place), source_place);
        if (const io::json::Value* prefix = entry.find("prefix")) {
            require_non_empty_string(*prefix, entry_place + ".prefix");
        }
    }
    if (!roots.contains(root_id)) {
        raise_model_spec_error(entry_place, "unknown root '" + root_id + "'");
    }
}

}  // namespace

const KeywordSet& source_format_names() {
    static const KeywordSet formats = {"safetensors", "gguf", "onnx", "ggml", "pytorch"};
    return formats;
}

void validate_resource_source(const io::json::Value& source, const std::string& place) {
    if (!source.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string format_place = place + ".format";
    const std::string format = require_non_empty_string(require_field(source, "format", place), format_place);
    parse_enum_keyword(format, source_format_names(), "format", format_place);

    const io::json::Value& roots_value = require_field(source, "roots", place);
    const std::string roots_place = place + ".roots";
    if (!roots_value.is_object()) {
        raise_model_spec_error(roots_place, "expected object");
    }
    const io::json::Object& roots = roots_value.as_object();
    // The whole map is checked even if no resource uses some root. An empty id is refused here,
    // matching the reference rule that a colon may not come first.
    for (const auto& [root_id, root_value] : roots) {
        if (root_id.empty()) {
            raise_model_spec_error(roots_place, "root id must not be empty");
        }
        require_non_empty_string(root_value, roots_place + "." + root_id);
    }

    // Each group may be absent, and a source with none of them passes; a group that is present
    // must be an object, though it may be empty.
    constexpr std::array<std::string_view, 3> kGroups = {"files", "optional_files", "tensors"};
    for (const std::string_view group_name : kGroups) {
        const io::json::Value* group = source.find(group_name);
        if (group == nullptr) {
            continue;
        }
        const std::string group_place = place + "." + std::string(group_name);
        if (!group->is_object()) {
            raise_model_spec_error(group_place, "expected object");
        }
        for (const auto& [resource_id, entry] : group->as_object()) {
            if (resource_id.empty()) {
                raise_model_spec_error(group_place, "resource id must not be empty");
            }
            validate_resource_entry(entry, roots, group_place + "." + resource_id);
        }
    }
}

}  // namespace engine::model_spec
