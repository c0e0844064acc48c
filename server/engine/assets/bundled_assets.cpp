// The fallback folders of bundled assets, behind one lock.
#include "engine/assets/bundled_assets.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

std::mutex& roots_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold roots_mutex() for as long as they use the returned reference.
std::vector<fs::path>& roots() {
    static std::vector<fs::path> folders;
    return folders;
}

// The error_code overload keeps a failed check, such as a denied folder, from throwing; it counts
// as absent.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

void set_bundled_asset_roots(std::vector<fs::path> folders) {
    std::erase_if(folders, [](const fs::path& folder) { return folder.empty(); });
    std::lock_guard lock(roots_mutex());
    roots() = std::move(folders);
}

fs::path find_bundled_asset(const fs::path& relative) {
    // Decided before locking, since neither test reads the shared list.
    if (relative.is_absolute() || present(relative)) {
        return relative;
    }
    std::lock_guard lock(roots_mutex());
    for (const fs::path& root : roots()) {
        // Normalizing is purely textual: root "/opt/app" with "./models/a.bin" gives
        // "/opt/app/models/a.bin".
        const fs::path candidate = (root / relative).lexically_normal();
        if (present(candidate)) {
            return candidate;
        }
    }
    return relative;
}

}  // namespace engine::assets
