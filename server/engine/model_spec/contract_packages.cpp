/*
 * Checks a package entry and the download object that says where its files come from. Text members
 * go through small helpers that build the place of a fault from the object's place and the member
 * name, so both must describe the same object. A package's own download is passed on to
 * validate_download, which the caller can also use directly for the shared default. The package
 * check returns the id and default flag because rules that span several packages cannot be decided
 * from one entry.
 */
#include "engine/model_spec/contract_packages.h"

#include "engine/model_spec/contract_checks.h"
#include "engine/model_spec/contract_sources.h"

namespace engine::model_spec {
namespace {

const KeywordSet& precision_names() {
    static const KeywordSet precisions = {"native", "orig",   "f32",    "f16",  "bf16",   "q8_0",   "q6_k", "q5_k_m",
                                          "q5_k_s", "q4_k_m", "q4_k_s", "q4_k", "q3_k_m", "q3_k_s", "q2_k"};
    return precisions;
}

const KeywordSet& download_kind_names() {
    static const KeywordSet kinds = {"huggingface_snapshot", "local_snapshot", "converter", "unsupported"};
    return kinds;
}

std::string required_text(const io::json::Value& object, const char* name, const std::string& place) {
    return require_non_empty_string(require_field(object, name, place), place + "." + name);
}

// Absent is the only way to say "no value": a member that is present but null or empty raises.
void optional_text(const io::json::Value& object, const char* name, const std::string& place) {
    if (const io::json::Value* member = object.find(name)) {
        require_non_empty_string(*member, place + "." + name);
    }
}

// The member name doubles as the noun in the shared check's messages. Without a keyword set any
// non-empty text is accepted, and the array itself may be empty.
void optional_string_array(const io::json::Value& object, const char* name, const std::string& place) {
    if (const io::json::Value* member = object.find(name)) {
        validate_string_array(*member, nullptr, place + "." + name, name);
    }
}

}  // namespace

PackageCheckResult validate_package(const io::json::Value& package, const std::string& place,
                                    PackageDefaultsDownload defaults_download) {
    if (!package.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    PackageCheckResult result;
    result.id = required_text(package, "id", place);
    required_text(package, "display_name", place);
    // The text is fetched as an argument, so a missing or empty format is reported before the
    // vocabulary is consulted.
    parse_enum_keyword(required_text(package, "format", place), source_format_names(), "format", place + ".format");
    parse_enum_keyword(required_text(package, "precision", place), precision_names(), "precision",
                       place + ".precision");
    required_text(package, "target_directory", place);

    const std::string files_place = place + ".files";
    const io::json::Value& files = require_field(package, "files", place);
    validate_string_array(files, nullptr, files_place, "file");
    if (files.as_array().empty()) {
        raise_model_spec_error(files_place, "files must not be empty");
    }

    // Without the member the result keeps false, so the caller cannot tell an absent flag from an
    // explicit false.
    if (const io::json::Value* is_default = package.find("default")) {
        if (!is_default->is_bool()) {
            raise_model_spec_error(place + ".default", "expected bool");
        }
        result.is_default = is_default->boolean;
    }
    // A download given by the package is checked even when a shared default exists; the default
    // only stands in for an absent one. With neither, the fault is placed at the member that would
    // have to be added.
    if (const io::json::Value* download = package.find("download")) {
        validate_download(*download, place + ".download");
    } else if (defaults_download == PackageDefaultsDownload::absent) {
        raise_model_spec_error(place + ".download", "missing package download and package_defaults.download");
    }
    optional_text(package, "strip_prefix", place);
    optional_text(package, "description", place);
    return result;
}

void validate_download(const io::json::Value& download, const std::string& place) {
    if (!download.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string kind = required_text(download, "kind", place);
    parse_enum_keyword(kind, download_kind_names(), "download kind", place + ".kind");
    // Each branch looks only at the members of its own kind. The last one serves
    // "huggingface_snapshot", the only keyword left after the check above; a kind added to
    // download_kind_names() would also land there unless it gets its own branch.
    if (kind == "converter") {
        required_text(download, "converter", place);
        required_text(download, "description", place);
    } else if (kind == "unsupported") {
        required_text(download, "reason", place);
    } else if (kind == "local_snapshot") {
        required_text(download, "path", place);
        optional_string_array(download, "include", place);
    } else {
        required_text(download, "repo", place);
        optional_text(download, "revision", place);
        optional_string_array(download, "include", place);
        optional_string_array(download, "exclude", place);
        optional_text(download, "strip_prefix", place);
        if (const io::json::Value* gated = download.find("gated"); gated != nullptr && !gated->is_bool()) {
            raise_model_spec_error(place + ".gated", "expected bool");
        }
    }
}

}  // namespace engine::model_spec
