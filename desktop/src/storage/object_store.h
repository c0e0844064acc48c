// The two stores of library audio behind one interface: the `library` folder of the application-data
// folder (a key names the file at that relative path) and the configured R2 bucket. A store is opened per
// operation and shared by whoever holds it; nothing is cached, so a changed storage.json takes effect at
// the next operation.
//
// Thread safety: stores hold no mutable state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "library/library_index.h"

namespace halvane::storage {

struct StoreError {
    bool not_found = false;
    std::string message;
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;
    // Replaces the whole object; a reader never sees a half-written one.
    virtual std::optional<StoreError> put(const std::string& key, std::span<const std::uint8_t> body) = 0;
    virtual std::variant<std::vector<std::uint8_t>, StoreError> get(const std::string& key) = 0;
    // Nothing when the object is there.
    virtual std::optional<StoreError> exists(const std::string& key) = 0;
    // A missing object is not an error.
    virtual std::optional<StoreError> remove(const std::string& key) = 0;
};

// r2 when storage.json says R2 is in use and its record validates, else disk. Never fails.
StorageBackend current_backend();

// The store for `backend`; "create {dir}: {e}", "could not use {dir}: {e}", "R2 is not configured" or the
// text of `r2_store`. The R2 store opens whenever a valid record is stored, whatever `useR2` says, so that
// items kept in R2 stay reachable after switching back to disk.
std::variant<std::shared_ptr<ObjectStore>, std::string> open_store(StorageBackend backend);

// Puts the bytes; the store's opening text or "could not store the file: {e}".
std::optional<std::string> write_object(StorageBackend backend, const std::string& key,
                                        std::span<const std::uint8_t> bytes);
// The whole object; "read {key}: No such file or directory" when it is missing, else "could not read the
// file: {e}" or the store's opening text.
std::variant<std::vector<std::uint8_t>, std::string> read_object(StorageBackend backend, const std::string& key);
// Deletes the object (a missing one is fine); the store's opening text or "could not delete the file: {e}".
std::optional<std::string> delete_object(StorageBackend backend, const std::string& key);

struct CopyOutcome {
    std::size_t copied = 0;
    std::vector<std::string> failures;  // "{key}: {e}"
};

// Copies each key that the target lacks from the source; source objects are never deleted. The error text
// when a store cannot be opened (the target is not opened when the source fails).
std::variant<CopyOutcome, std::string> copy_objects(StorageBackend source, StorageBackend target,
                                                    const std::vector<std::string>& keys);

}  // namespace halvane::storage
