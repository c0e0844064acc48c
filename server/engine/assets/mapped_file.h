// Read-only access to a whole file's bytes without copying it: a private read-only memory mapping,
// or, when the file cannot be mapped, an owned buffer read in one go. Callers see one contiguous
// byte range either way. Tensor sources drop theirs on `release` and make it again on demand.
//
// Not synchronised: the bytes may be read from several threads, but destruction, move assignment and
// re-mapping by the owner must not overlap any use of `data`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace engine::assets {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // Moving hands over the bytes and leaves the source empty.
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    const uint8_t* data() const { return view_ != nullptr ? view_ : buffer_.data(); }
    uint64_t size() const { return view_ != nullptr ? view_size_ : buffer_.size(); }
    bool empty() const { return size() == 0; }

private:
    friend MappedFile read_binary_file(const std::filesystem::path& path);
    void reset() noexcept;

    std::vector<uint8_t> buffer_;    // the file's bytes when it was read, not mapped
    const uint8_t* view_ = nullptr;  // the mapped view, or null
    uint64_t view_size_ = 0;         // the file size when it was mapped
};

// All bytes of the file at `path`; an empty file gives an empty MappedFile. Throws "failed to open
// binary file: <path>" or "failed to read binary file: <path>" when neither road works.
MappedFile read_binary_file(const std::filesystem::path& path);

}  // namespace engine::assets
