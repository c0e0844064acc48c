// Reading the embedded files from GGUF metadata, checking their names, and writing them into the
// per-user cache folder that serves as the model root.
#include "engine/assets/gguf_embedded_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/core/text_utils.h"
#include "ggml-cpp.h"
#include "gguf.h"

namespace engine::assets {
namespace fs = std::filesystem;
namespace {

// The names array serves both layouts; contents belongs to the text layout, offsets and data to
// the binary one. These strings must match what is stored in the model files.
constexpr const char* kNamesKey = "mellorin.embedded_files.names";
constexpr const char* kContentsKey = "mellorin.embedded_files.contents";
constexpr const char* kOffsetsKey = "mellorin.embedded_files.offsets";
constexpr const char* kDataKey = "mellorin.embedded_files.data";

// Intervals of 100 ns from 1601-01-01 to 1970-01-01: the key keeps the time scale it was defined with,
// so a model's cache folder name does not depend on the platform that computes it.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
// Changing either constant changes the cache folder name computed for a model, so existing folders
// would no longer be found.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

gguf_context_ptr open_gguf_metadata(const fs::path& path) {
    gguf_init_params params{};
    // Together with the null ctx this reads only the metadata: no tensor data is loaded and no
    // tensor context is created.
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context_ptr context(gguf_init_from_file(path.c_str(), params));
    if (!context) {
        throw std::runtime_error("failed to read GGUF metadata: " + path.string());
    }
    return context;
}

std::optional<int64_t> find_key(const gguf_context* context, const char* key) {
    const int64_t id = gguf_find_key(context, key);
    // Key index 0 is valid; only a negative result means that the key is absent.
    return id < 0 ? std::nullopt : std::optional<int64_t>(id);
}

bool is_array_of(const gguf_context* context, std::optional<int64_t> id, gguf_type element_type) {
    // The order matters: the element type may be asked only of a key that exists and holds an
    // array. A missing key simply gives false.
    return id && gguf_get_kv_type(context, *id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(context, *id) == element_type;
}

// The lexically normal form of a name with both separators, or nothing when the name is unsafe:
// empty, rooted, or leading out of its folder.
std::optional<std::string> safe_sidecar_name(const std::string& raw_name) {
    if (raw_name.empty()) {
        return std::nullopt;
    }
    std::string slashed = raw_name;
    // On POSIX a backslash is an ordinary character, so without this "..\x" would pass as a single
    // harmless-looking element.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path name(slashed);
    if (name.has_root_name() || name.has_root_directory()) {
        return std::nullopt;
    }
    const fs::path normal = name.lexically_normal();
    // In a normalized relative path, ".." can remain only at the front, so testing the first
    // element is enough. "a/../b.json" becomes "b.json" and passes, while "a/../../b" becomes
    // "../b" and is refused.
    if (!normal.empty() && *normal.begin() == "..") {
        return std::nullopt;
    }
    return normal.generic_string();
}

uint64_t fnv1a_64(const std::string& text) {
    uint64_t hash = kFnvOffsetBasis;
    // The bytes must be unsigned: a negative char would be sign-extended and alter the upper bits
    // of the hash. The multiplication wraps modulo 2^64 by design of the algorithm.
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= kFnvPrime;
    }
    return hash;
}

std::string lower_hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Digits come out lowest first and are put in front: 0x1f yields "f", then "1f". The loop body
    // runs once even for zero, giving "0"; there is no zero padding.
    do {
        text.insert(text.begin(), kDigits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// A change of path, size or write time selects a new folder, so an edited model does not reuse the
// old one.
std::string sidecar_cache_key(const fs::path& canonical) {
    using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // The epoch of file_clock depends on the implementation, so the time is converted to the
    // system clock first. One second after 1970 becomes 10000000 ticks plus the constant,
    // 116444736010000000.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(canonical));
    const int64_t time = std::chrono::floor<Ticks100ns>(written.time_since_epoch()).count() + kUnixEpochIn100ns;
    const uintmax_t size = fs::file_size(canonical);
    return lower_hex(fnv1a_64(canonical.string() + ":" + std::to_string(size) + ":" + std::to_string(time)));
}

fs::path user_cache_base() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // Only an absolute value is accepted. An unset, empty or relative XDG_CACHE_HOME falls through
    // to HOME, which must be absolute as well.
    if (xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return fs::path(home) / ".cache";
    }
    throw std::runtime_error("cannot locate the user cache folder for GGUF sidecars: set XDG_CACHE_HOME or HOME");
}

// Creates the folder owner-only when it is missing, then trusts it only when it is a real folder (not
// a link) owned by this user that no one else can write into.
void ensure_private_folder(const fs::path& folder) {
    // An existing entry is the normal case on later runs, so EEXIST goes on to the checks below.
    // mkdir creates one level only; the parent must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("create_directories", folder, std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    // lstat describes a link itself rather than its destination, so a link fails the directory
    // test below.
    if (::lstat(folder.c_str(), &info) != 0) {
        throw fs::filesystem_error("lstat", folder, std::error_code(errno, std::generic_category()));
    }
    // Only write permission for group and others is refused: mode 0755 passes, 0775 does not.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error("unsafe GGUF sidecar cache folder: " + folder.string());
    }
}

fs::path sidecar_cache_folder(const std::string& key) {
    const fs::path base = user_cache_base();
    // The base belongs to the user's other programs too, so it is created with ordinary
    // permissions and not checked. Each folder below it is checked before the next one is created
    // inside it.
    fs::create_directories(base);
    fs::path folder = base / "mellorin";
    ensure_private_folder(folder);
    folder /= "mellorin-gguf";
    ensure_private_folder(folder);
    folder /= key;
    ensure_private_folder(folder);
    return folder;
}

// A temporary file beside its target that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) {
        // For "dir/config.json" the pattern is "dir/.config.json.tmp-XXXXXX"; mkstemp overwrites
        // the X characters in place, so pattern then holds the real name. Staying in the target's
        // folder keeps the later rename within one file system.
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ >= 0) {
            path_ = pattern;
        }
    }
    // After a successful write and rename both members are reset and nothing is done here. On any
    // earlier exit this closes and deletes what is left, without throwing.
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Writes every byte and flushes them to the disk, so that the rename never exposes a partial file.
    bool write_all(const std::string& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            // write may accept fewer bytes than asked, so the loop resumes after those taken. An
            // interrupted call is retried; a zero result counts as failure, which prevents an
            // endless loop.
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        // The two results are taken separately so that the descriptor is closed even when fsync
        // fails. It is then forgotten in either case, so the destructor cannot close it twice.
        const bool synced = ::fsync(fd_) == 0;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }

    bool rename_to(const fs::path& target) {
        // rename replaces an existing target in one step. On failure path_ is kept, and the
        // destructor removes the temporary file.
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    fs::path path_;
};

void write_sidecar(const fs::path& target, const std::string& bytes) {
    // A name may contain folders: "tokenizer/vocab.txt" needs "tokenizer" before the temporary
    // file can be created there.
    fs::create_directories(target.parent_path());
    TemporaryFile file(target);
    if (!file.is_open()) {
        throw std::runtime_error("failed to materialize GGUF sidecar: " + target.string());
    }
    if (!file.write_all(bytes)) {
        throw std::runtime_error("failed to write GGUF sidecar: " + target.string());
    }
    if (!file.rename_to(target)) {
        throw std::runtime_error("failed to materialize GGUF sidecar: " + target.string());
    }
}

}  // namespace

std::vector<EmbeddedSidecar> read_gguf_sidecars(const fs::path& path) {
    const gguf_context_ptr owner = open_gguf_metadata(path);
    const gguf_context* context = owner.get();
    const auto names = find_key(context, kNamesKey);
    const auto contents = find_key(context, kContentsKey);
    const auto offsets = find_key(context, kOffsetsKey);
    const auto data = find_key(context, kDataKey);
    // Having none of the keys is a valid model without embedded files. Having just some of them is
    // not, and ends in one of the errors below.
    if (!names && !contents && !offsets && !data) {
        return {};
    }
    // Either binary key selects the binary layout, and contents is then ignored.
    const bool binary = offsets || data;
    std::size_t count = 0;
    if (binary) {
        // The type checks come first, so the keys are known to exist when their lengths are
        // compared. Three files need four offsets, the last one marking the end of the third file.
        if (!is_array_of(context, names, GGUF_TYPE_STRING) || !is_array_of(context, offsets, GGUF_TYPE_UINT64) ||
            !is_array_of(context, data, GGUF_TYPE_UINT8) ||
            gguf_get_arr_n(context, *offsets) != gguf_get_arr_n(context, *names) + 1) {
            throw std::runtime_error("GGUF embedded binary sidecar metadata is invalid");
        }
        count = gguf_get_arr_n(context, *names);
    } else {
        if (!is_array_of(context, names, GGUF_TYPE_STRING) || !is_array_of(context, contents, GGUF_TYPE_STRING) ||
            gguf_get_arr_n(context, *names) != gguf_get_arr_n(context, *contents)) {
            throw std::runtime_error("GGUF embedded sidecar metadata is invalid");
        }
        count = gguf_get_arr_n(context, *names);
    }

    std::vector<uint64_t> offset_values;
    const char* data_bytes = nullptr;
    uint64_t data_size = 0;
    if (binary) {
        offset_values.resize(count + 1);
        // Copied into a typed vector so that later reads do not depend on the alignment of the
        // stored bytes. The length check above guarantees count + 1 values.
        std::memcpy(offset_values.data(), gguf_get_arr_data(context, *offsets),
                    offset_values.size() * sizeof(uint64_t));
        data_size = gguf_get_arr_n(context, *data);
        if (data_size != 0) {
            data_bytes = static_cast<const char*>(gguf_get_arr_data(context, *data));
        }
    }

    std::vector<EmbeddedSidecar> sidecars;
    sidecars.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string raw_name = gguf_get_arr_str(context, *names, i);
        std::optional<std::string> name = safe_sidecar_name(raw_name);
        if (!name) {
            throw std::runtime_error("GGUF contains an unsafe embedded sidecar name: " + raw_name);
        }
        EmbeddedSidecar sidecar;
        sidecar.name = std::move(*name);
        if (binary) {
            const uint64_t begin = offset_values[i];
            const uint64_t end = offset_values[i + 1];
            // With offsets 0, 5, 5, 9 and nine data bytes, the files take bytes 0 to 4, none, and
            // 5 to 8. Testing begin > end also keeps the unsigned difference below from wrapping.
            if (begin > end || end > data_size) {
                throw std::runtime_error("GGUF embedded sidecar byte range is invalid");
            }
            // data_bytes is null only when there is no data; the check above then forces both
            // offsets to 0, so nothing is read.
            sidecar.bytes.assign(data_bytes == nullptr ? "" : data_bytes + begin, end - begin);
        } else {
            // Copied as a C string, so a text entry ends at its first zero byte; the binary layout
            // carries lengths instead.
            sidecar.bytes = gguf_get_arr_str(context, *contents, i);
        }
        sidecars.push_back(std::move(sidecar));
    }
    return sidecars;
}

fs::path materialize_gguf_sidecars(const fs::path& path) {
    const fs::path canonical = fs::weakly_canonical(path);
    // The metadata is read and checked in full before any folder is created, so an invalid model
    // leaves nothing on disk.
    const std::vector<EmbeddedSidecar> sidecars = read_gguf_sidecars(canonical);
    if (sidecars.empty()) {
        throw std::runtime_error("GGUF does not contain embedded model sidecars: " + canonical.string());
    }
    const fs::path folder = sidecar_cache_folder(sidecar_cache_key(canonical));
    for (const EmbeddedSidecar& sidecar : sidecars) {
        const fs::path target = folder / sidecar.name;
        // The whole content is compared, not just the presence of the file, so an altered copy is
        // replaced and a matching one is not rewritten. If a write fails midway, the files already
        // placed stay and the next call skips them.
        if (fs::is_regular_file(target) && core::read_text_file(target) == sidecar.bytes) {
            continue;
        }
        write_sidecar(target, sidecar.bytes);
    }
    return folder;
}

}  // namespace engine::assets
