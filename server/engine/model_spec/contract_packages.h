// Checks of a model contract's installable packages and of their download objects (a hosted repository
// snapshot, a local folder snapshot, a conversion, or a note that the files cannot be obtained). The
// array-level rules (distinct ids, one default) belong to the document check, which uses what
// validate_package returns. Faults take the contract error form (contract_checks.h).
#pragma once

#include <string>

#include "engine/io/json_value.h"

namespace engine::model_spec {

// Whether the contract's "package_defaults" holds a "download" that stands for packages without one.
enum class PackageDefaultsDownload { absent, present };

struct PackageCheckResult {
    std::string id;
    bool is_default = false;
};

// `place` is the label followed by ".packages[i]".
PackageCheckResult validate_package(const io::json::Value& package, const std::string& place,
                                    PackageDefaultsDownload defaults_download);

// `place` is the label followed by ".package_defaults.download" or a package's place + ".download".
void validate_download(const io::json::Value& download, const std::string& place);

}  // namespace engine::model_spec
