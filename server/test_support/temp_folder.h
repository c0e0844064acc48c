// Files written by tests: a private temporary folder that cleans up after itself, and a checked file
// write. Header-only; shared by the server's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace engine::testing {

// Writes `bytes` to `path` as they are, creating its parent folders; throws when the file cannot be
// written, so that a fixture never fails silently. Returns `path`.
inline std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write test file " + path.string());
    }
    return path;
}

// A fresh folder under the system's temporary folder, made by mkdtemp (mode 0700, so no other user can
// plant files in it) and removed with everything in it at the end of the scope. Its path is canonical,
// so that tests can compare it with paths the code under test resolves.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mellorin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes `bytes` to the file at `relative` inside the folder, creating the folders on the way.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
        return write_file(path_ / relative, bytes);
    }

private:
    std::filesystem::path path_;
};

}  // namespace engine::testing
