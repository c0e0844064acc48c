// A once-set cell: std::call_once makes the first writer win without a lock on the read path.
#include "util/resource_dir.h"

#include <atomic>
#include <mutex>

namespace halvane {
namespace {

std::once_flag resource_dir_set;
std::optional<std::filesystem::path> resource_dir_value;
std::atomic<bool> resource_dir_ready{false};

}  // namespace

void set_resource_dir(const std::optional<std::filesystem::path>& folder) {
    std::call_once(resource_dir_set, [&] {
        resource_dir_value = folder;
        resource_dir_ready.store(true, std::memory_order_release);
    });
}

std::optional<std::filesystem::path> resource_dir() {
    if (!resource_dir_ready.load(std::memory_order_acquire)) return std::nullopt;
    if (!resource_dir_value || resource_dir_value->empty()) return std::nullopt;
    return resource_dir_value;
}

}  // namespace halvane
