// The shell's resource folder, set once by the setup step and read by the supervisor. An unset cell and an
// empty path both mean that there is no resource folder. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace halvane {

// Sets the cell on the first call; later calls leave the first value in place.
void set_resource_dir(const std::optional<std::filesystem::path>& folder);
// The folder, or nothing when the cell is unset or empty.
std::optional<std::filesystem::path> resource_dir();

}  // namespace halvane
