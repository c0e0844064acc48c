// Whole-file mappings through mmap, with a plain read as the fallback.
#include "engine/assets/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace engine::assets {
namespace {

// Closes the descriptor on every road out of the mapping attempt.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        // A failed open leaves -1, which must not be passed to close.
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : buffer_(std::move(other.buffer_)), view_(other.view_), view_size_(other.view_size_) {
    other.buffer_.clear();
    // Without this, both objects would unmap the same view when destroyed.
    other.view_ = nullptr;
    other.view_size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // On self-assignment, reset would destroy the very bytes about to be taken over.
    if (this != &other) {
        reset();
        buffer_ = std::move(other.buffer_);
        view_ = other.view_;
        view_size_ = other.view_size_;
        other.buffer_.clear();
        other.view_ = nullptr;
        other.view_size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    reset();
}

// Gives up the view or the buffer and leaves the object empty, ready for reuse by move assignment.
// The pointer and size must still be the pair that mmap was given, since munmap needs both.
void MappedFile::reset() noexcept {
    if (view_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(view_), view_size_);
    }
    view_ = nullptr;
    view_size_ = 0;
    // Swapping with an empty vector frees the memory, whereas clear would keep its capacity.
    std::vector<uint8_t>().swap(buffer_);
}

// Tries a mapping first and falls through to a stream read when the file cannot be opened,
// examined or mapped. The inner block closes the descriptor before the fallback starts.
MappedFile read_binary_file(const std::filesystem::path& path) {
    {
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat status {};
        const bool known = file.fd >= 0 && ::fstat(file.fd, &status) == 0;
        // A folder opens as a stream too, and its "size" can be anything; it is never a binary file.
        if (known && S_ISDIR(status.st_mode)) {
            throw std::runtime_error("failed to open binary file: " + path.string());
        }
        if (known && S_ISREG(status.st_mode) && status.st_size >= 0) {
            if (status.st_size == 0) {
                return MappedFile{};  // an empty file cannot be mapped
            }
            const auto size = static_cast<uint64_t>(status.st_size);
            // The mapping stays valid after the descriptor is closed, so the result needs to hold
            // only the view and its size.
            void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
            if (view != MAP_FAILED) {
                MappedFile mapped;
                mapped.view_ = static_cast<const uint8_t*>(view);
                mapped.view_size_ = size;
                return mapped;
            }
        }
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("failed to open binary file: " + path.string());
    }
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    MappedFile read;
    read.buffer_.resize(static_cast<size_t>(end));
    // The size comes from seeking to the end, and a read that delivers fewer bytes fails instead
    // of returning a partly filled buffer.
    if (!stream.read(reinterpret_cast<char*>(read.buffer_.data()), static_cast<std::streamsize>(read.buffer_.size()))) {
        throw std::runtime_error("failed to read binary file: " + path.string());
    }
    return read;
}

}  // namespace engine::assets
