// Choosing one weight file among several candidates, for loaders that let a request pick one by id
// (--weight) and otherwise take the only one there is. Candidates are {id, path} pairs: a contract's
// resources (model_resources.h) or the files of a fixed list of names found in a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::model_spec {

// The first candidate whose id equals `requested_id`; "unknown <kind> id: <id>" when none does.
const runtime::DiscoveredAsset& find_candidate_by_id(const std::vector<runtime::DiscoveredAsset>& candidates,
                                                     const std::string& requested_id, const std::string& kind);

// With a requested id, find_candidate_by_id. Without one: null for no candidates, the only candidate,
// or "multiple <kind> candidates found; specify --<kind>". The pointer points into `candidates`.
const runtime::DiscoveredAsset* select_candidate(const std::vector<runtime::DiscoveredAsset>& candidates,
                                                 const std::optional<std::string>& requested_id,
                                                 const std::string& kind);

// One candidate for each name, in order, for which folder / name is a regular file. Its id is the
// name's stem (the file name when the stem is empty) when no other name has the same stem, else the
// name with "\" turned into "/"; its path is the weakly canonical folder / name.
std::vector<runtime::DiscoveredAsset> collect_named_candidates(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& names);

}  // namespace engine::model_spec
