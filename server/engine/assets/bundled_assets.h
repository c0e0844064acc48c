// Where the program's own bundled assets are found (the Silero model that SenseVoice cuts recordings
// with, for example). A relative asset path is looked up under the working folder first, as it always
// was; a server started from any other folder falls back to the places the build and the install put
// the assets: the package-resources root, then the program's own folder. The program names those
// places once at start; the engine never guesses them.
//
// Thread safety: set_bundled_asset_roots and find_bundled_asset may be called from any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace engine::assets {

// Replaces the fallback folders, in order of preference. Empty paths are skipped.
void set_bundled_asset_roots(std::vector<std::filesystem::path> roots);

// `relative` unchanged when it exists under the working folder (or is absolute); else root/relative for
// the first root where that exists; else `relative` unchanged, so that its loader reports it missing.
std::filesystem::path find_bundled_asset(const std::filesystem::path& relative);

}  // namespace engine::assets
