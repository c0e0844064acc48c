// Saving audio where the user finds it: the Downloads folder of the home folder when it exists, else the
// `exports` folder of the application-data folder.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace halvane {

// The file name as it is written: characters other than letters, digits, space, "-", "." and "_" become
// "_", white space is trimmed, an empty name becomes "audio-{stamp}", and ".wav" is appended unless present.
std::string clean_export_name(const std::string& name);

struct ExportedPath {
    std::string path;
};

// Writes `bytes` under the cleaned `name`, replacing a file of that name; the path or "{path}: {e}".
std::variant<ExportedPath, std::string> export_audio(const std::vector<std::uint8_t>& bytes, const std::string& name);

}  // namespace halvane
