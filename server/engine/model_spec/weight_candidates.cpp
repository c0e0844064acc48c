/*
 * Builds a list of weight files from fixed names and picks one entry from such a list. The names
 * are reduced to stems first, so that shared stems can be spotted before any id is given out;
 * selection then compares those ids as exact text. Failures to choose are thrown as errors, while
 * an empty list with no requested id is an ordinary null result.
 */
#include "engine/model_spec/weight_candidates.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace engine::model_spec {
namespace fs = std::filesystem;
namespace {

std::string name_stem(const std::string& name) {
    const fs::path path(name);
    const std::string stem = path.stem().string();
    return stem.empty() ? path.filename().string() : stem;
}

}  // namespace

const runtime::DiscoveredAsset& find_candidate_by_id(const std::vector<runtime::DiscoveredAsset>& candidates,
                                                     const std::string& requested_id, const std::string& kind) {
    for (const runtime::DiscoveredAsset& candidate : candidates) {
        if (candidate.id == requested_id) {
            return candidate;
        }
    }
    throw std::runtime_error("unknown " + kind + " id: " + requested_id);
}

const runtime::DiscoveredAsset* select_candidate(const std::vector<runtime::DiscoveredAsset>& candidates,
                                                 const std::optional<std::string>& requested_id,
                                                 const std::string& kind) {
    if (requested_id) {
        return &find_candidate_by_id(candidates, *requested_id, kind);
    }
    if (candidates.empty()) {
        return nullptr;
    }
    if (candidates.size() > 1) {
        throw std::runtime_error("multiple " + kind + " candidates found; specify --" + kind);
    }
    // The pointer refers to an element of the caller's vector, so it dangles once that vector is
    // destroyed or reallocated.
    return &candidates.front();
}

std::vector<runtime::DiscoveredAsset> collect_named_candidates(const fs::path& folder,
                                                               const std::vector<std::string>& names) {
    std::vector<std::string> stems;
    stems.reserve(names.size());
    std::transform(names.begin(), names.end(), std::back_inserter(stems), name_stem);

    std::vector<runtime::DiscoveredAsset> candidates;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path path = folder / names[i];
        if (!fs::is_regular_file(path)) {
            continue;
        }
        std::string id = stems[i];
        // Stems are counted over the whole name list, including names whose file is absent, so an
        // id does not depend on which files exist. With "a/m.bin" and "b/m.bin" both stems are
        // "m", and the ids are the full names even if just one is on disk.
        if (std::count(stems.begin(), stems.end(), stems[i]) > 1) {
            id = names[i];
            std::replace(id.begin(), id.end(), '\\', '/');
        }
        candidates.push_back({std::move(id), fs::weakly_canonical(path)});
    }
    return candidates;
}

}  // namespace engine::model_spec
