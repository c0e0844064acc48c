// The disk store writes through write_data_file (temporary file, fsync, rename); the R2 store is the S3 client
// of storage_config.h. Both refuse keys that would leave their folder or bucket.
#include "storage/object_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "settings/settings.h"
#include "storage/storage_config.h"
#include "util/data_file.h"

namespace halvane::storage {
namespace {

// Keys are "/"-separated relative paths; absolute keys and "", "." or ".." segments are refused, so a key
// read from library.json can never name a file outside the store's folder, nor (the HTTP client resolving
// dot segments of a URL's path) an object of another bucket.
bool is_valid_key(const std::string& key) {
    // The loop walks the key segment by segment and refuses at the first bad one: "a/../b" passes
    // "a" and stops at "..". An empty key, a leading slash, a doubled slash and a trailing slash
    // each give an empty segment, so one test covers them all.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = key.find('/', start);
        const std::string_view segment =
            std::string_view(key).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A zero byte is refused because the path later goes to open() as a C string, which would
        // end there and name another file than the key that was checked.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
            return false;
        }
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

StoreError invalid_key(const std::string& key) {
    return StoreError{false, "invalid key " + key};
}

// Maps each key to a file below root_. Each operation goes through path_of first, so no file call
// is made with a refused key; keep that order in any method added here.
class DiskStore : public ObjectStore {
public:
    explicit DiskStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::optional<StoreError> put(const std::string& key, std::span<const std::uint8_t> body) override {
        auto path = path_of(key);
        if (!path) return invalid_key(key);
        // The view carries an explicit size, so audio bytes that happen to be zero do not cut the
        // body short.
        auto failure =
            write_data_file(*path, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (failure) return StoreError{false, path->string() + ": " + failure->message};
        return std::nullopt;
    }

    // Reads the whole file into memory. Only a missing file sets not_found, which copy_objects and
    // read_object treat differently from a failed read.
    std::variant<std::vector<std::uint8_t>, StoreError> get(const std::string& key) override {
        auto path = path_of(key);
        if (!path) return invalid_key(key);
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // errno is copied first, because building the message allocates and may change it.
            int error = errno;
            // ENOTDIR means that a parent segment of the key is an ordinary file, as for "a/b"
            // where "a" is a file, so the object cannot be there either.
            return StoreError{error == ENOENT || error == ENOTDIR,
                              path->string() + ": " + std::generic_category().message(error)};
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[1 << 16];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal may interrupt the read before any byte has arrived; that is no failure and
            // the read is simply made again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int error = errno;
                ::close(fd);
                return StoreError{false, path->string() + ": " + std::generic_category().message(error)};
            }
            if (n == 0) break;
            // read() may return fewer bytes than the buffer holds, so only the first n are
            // appended; the end of the file is known by a read of 0, not by a short one.
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::close(fd);
        return bytes;
    }

    std::optional<StoreError> exists(const std::string& key) override {
        auto path = path_of(key);
        if (!path) return invalid_key(key);
        std::error_code error;
        // The overload with an error_code does not throw. A directory at the path counts as
        // missing, since only a regular file can be an object.
        if (std::filesystem::is_regular_file(*path, error)) return std::nullopt;
        return StoreError{true, path->string() + ": No such file or directory"};
    }

    std::optional<StoreError> remove(const std::string& key) override {
        auto path = path_of(key);
        if (!path) return invalid_key(key);
        std::error_code error;
        // Removing a path that does not exist returns false and leaves the error code unset, which
        // is how a missing object comes to count as success.
        std::filesystem::remove(*path, error);
        if (error) return StoreError{false, path->string() + ": " + error.message()};
        return std::nullopt;
    }

private:
    std::optional<std::filesystem::path> path_of(const std::string& key) const {
        // The check must come before the join: with an absolute right-hand side, operator/ drops
        // root_ altogether and would yield the key itself as the path.
        if (!is_valid_key(key)) return std::nullopt;
        return root_ / key;
    }

    std::filesystem::path root_;
};

// Passes each operation to the S3 client after the same key check as the disk store, so that one
// key is valid in both stores and can be copied between them.
class R2Store : public ObjectStore {
public:
    explicit R2Store(S3Client client) : client_(std::move(client)) {}

    std::optional<StoreError> put(const std::string& key, std::span<const std::uint8_t> body) override {
        if (!is_valid_key(key)) return invalid_key(key);
        return convert(client_.put(key, body));
    }
    std::variant<std::vector<std::uint8_t>, StoreError> get(const std::string& key) override {
        if (!is_valid_key(key)) return invalid_key(key);
        auto result = client_.get(key);
        // The client's error becomes a StoreError with its not_found flag kept, so callers need
        // not know which store they hold.
        if (auto* error = std::get_if<S3Error>(&result)) return StoreError{error->not_found, error->message};
        return std::get<std::vector<std::uint8_t>>(std::move(result));
    }
    std::optional<StoreError> exists(const std::string& key) override {
        if (!is_valid_key(key)) return invalid_key(key);
        return convert(client_.head(key));
    }
    std::optional<StoreError> remove(const std::string& key) override {
        if (!is_valid_key(key)) return invalid_key(key);
        return convert(client_.remove(key));
    }

private:
    // An empty optional means success on both sides and has to stay empty; only a real error is
    // translated.
    static std::optional<StoreError> convert(const std::optional<S3Error>& error) {
        if (!error) return std::nullopt;
        return StoreError{error->not_found, error->message};
    }
    S3Client client_;
};

}  // namespace

// The settings are loaded anew at each call. A caller that needs one steady answer over several
// steps keeps the result, as migrate_library does with its target.
StorageBackend current_backend() {
    return uses_r2(load()) ? StorageBackend::r2 : StorageBackend::disk;
}

std::variant<std::shared_ptr<ObjectStore>, std::string> open_store(StorageBackend backend) {
    if (backend == StorageBackend::disk) {
        const std::filesystem::path folder = app_data_dir() / "library";
        std::error_code error;
        // A folder that is already there is no error, so this runs at every opening and not just
        // the first.
        std::filesystem::create_directories(folder, error);
        if (error) return "create " + folder.string() + ": " + error.message();
        // canonical() needs an existing path, hence after the creation. It also resolves symbolic
        // links, so root_ is an absolute path free of them.
        std::filesystem::path root = std::filesystem::canonical(folder, error);
        if (error) return "could not use " + folder.string() + ": " + error.message();
        return std::make_shared<DiskStore>(std::move(root));
    }
    StorageFile file = load();
    // A value from validate() means the record is refused. Both a missing record and a refused one
    // give the same text, and r2_store is reached only with a record that passed.
    if (!file.r2 || validate(*file.r2)) return std::string("R2 is not configured");
    auto client = r2_store(*file.r2);
    if (auto* error = std::get_if<std::string>(&client)) return *error;
    return std::make_shared<R2Store>(std::get<S3Client>(std::move(client)));
}

std::optional<std::string> write_object(StorageBackend backend, const std::string& key,
                                        std::span<const std::uint8_t> bytes) {
    auto store = open_store(backend);
    if (auto* error = std::get_if<std::string>(&store)) return *error;
    // put() answers with an error or nothing, so the condition is true exactly when the write
    // failed.
    if (auto error = std::get<std::shared_ptr<ObjectStore>>(store)->put(key, bytes)) {
        return "could not store the file: " + error->message;
    }
    return std::nullopt;
}

std::variant<std::vector<std::uint8_t>, std::string> read_object(StorageBackend backend, const std::string& key) {
    auto store = open_store(backend);
    if (auto* error = std::get_if<std::string>(&store)) return *error;
    auto bytes = std::get<std::shared_ptr<ObjectStore>>(store)->get(key);
    if (auto* error = std::get_if<StoreError>(&bytes)) {
        // The text names the key and not the store's path, so a missing object reads the same for
        // either store.
        if (error->not_found) return "read " + key + ": No such file or directory";
        return "could not read the file: " + error->message;
    }
    // The bytes are moved out of the variant, which spares a second copy of a whole recording.
    return std::get<std::vector<std::uint8_t>>(std::move(bytes));
}

std::optional<std::string> delete_object(StorageBackend backend, const std::string& key) {
    auto store = open_store(backend);
    if (auto* error = std::get_if<std::string>(&store)) return *error;
    if (auto error = std::get<std::shared_ptr<ObjectStore>>(store)->remove(key)) {
        return "could not delete the file: " + error->message;
    }
    return std::nullopt;
}

std::variant<CopyOutcome, std::string> copy_objects(StorageBackend source, StorageBackend target,
                                                    const std::vector<std::string>& keys) {
    auto from = open_store(source);
    if (auto* error = std::get_if<std::string>(&from)) return *error;
    auto to = open_store(target);
    if (auto* error = std::get_if<std::string>(&to)) return *error;
    // These references point into the shared pointers held by `from` and `to`, which therefore
    // have to outlive the loop.
    ObjectStore& source_store = *std::get<std::shared_ptr<ObjectStore>>(from);
    ObjectStore& target_store = *std::get<std::shared_ptr<ObjectStore>>(to);
    CopyOutcome outcome;
    for (const std::string& key : keys) {
        if (!target_store.exists(key)) continue;  // already there: a repeated migration copies only what is missing
        // One whole object is held in memory at a time and released before the next key.
        auto body = source_store.get(key);
        if (auto* error = std::get_if<StoreError>(&body)) {
            // A key missing from the source is neither copied nor a failure. Of three keys, one
            // already in the target, one missing from both stores and one copied, the outcome is
            // copied = 1 with no failures.
            if (!error->not_found) outcome.failures.push_back(key + ": " + error->message);
            continue;
        }
        if (auto error = target_store.put(key, std::get<std::vector<std::uint8_t>>(body))) {
            // A failed key does not end the loop; the remaining keys are still tried and each
            // failure gets its own line.
            outcome.failures.push_back(key + ": " + error->message);
            continue;
        }
        ++outcome.copied;
    }
    return outcome;
}

}  // namespace halvane::storage
