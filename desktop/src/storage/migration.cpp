// One item at a time, newest first; each item opens its two stores anew.
#include "storage/migration.h"

#include "library/library_index.h"
#include "storage/object_store.h"

namespace halvane::storage {

std::variant<nlohmann::ordered_json, std::string> migrate_library() {
    const StorageBackend target = current_backend();
    auto listed = library::list_items();
    if (auto* reason = std::get_if<std::string>(&listed)) return *reason;
    std::vector<library::Item> selected;
    for (library::Item& item : std::get<std::vector<library::Item>>(listed)) {
        if (item.backend != target) selected.push_back(std::move(item));
    }
    std::size_t moved = 0;
    std::vector<std::string> failed;
    for (const library::Item& item : selected) {
        auto copy = copy_objects(item.backend, target, {item.key});
        if (auto* error = std::get_if<std::string>(&copy)) {
            failed.push_back(item.title + ": " + *error);
            continue;
        }
        const CopyOutcome& outcome = std::get<CopyOutcome>(copy);
        if (outcome.copied > 0 || outcome.failures.empty()) {
            // A failed save leaves the item on its old store, whose object is still there; the next
            // migration finds the copy in the target and re-points it then. Until then it has not moved.
            if (auto error = library::set_backend(item.id, target)) {
                failed.push_back(item.title + ": " + *error);
            } else if (outcome.copied > 0) {
                ++moved;
            }
        }
        failed.insert(failed.end(), outcome.failures.begin(), outcome.failures.end());
    }
    nlohmann::ordered_json answer;
    answer["backend"] = backend_name(target);
    answer["failed"] = failed;
    answer["moved"] = moved;
    return answer;
}

}  // namespace halvane::storage
