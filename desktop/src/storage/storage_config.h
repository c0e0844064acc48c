// Where the library keeps new audio: storage.json in the application-data folder records the user's
// choice (`useR2`) and the R2 credentials. The secret access key is never written in the clear: the file
// holds `secretAccessKeyProtected` (see secret_protection.h); a plain `secretAccessKey` of an older file is
// still read, and the next save protects it. Every load-change-save runs under `storage_lock()`, and the
// file is written atomically; a storage.json that cannot be parsed reads as the default (disk, no
// credentials) and is kept aside as storage.json.unreadable-<ms> by the next save.
//
// The R2 endpoint is https://{account id}.r2.cloudflarestorage.com. The environment variable
// HALVANE_R2_ENDPOINT (an http or https address) replaces it, for tests and for other S3-compatible
// services; the account id is then still required but only names the account.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "storage/s3_client.h"

namespace halvane::storage {

inline constexpr std::string_view r2_domain = "r2.cloudflarestorage.com";

// The R2 credentials as the user typed them (kept untrimmed; every use trims them).
struct R2Config {
    std::string accountId;
    std::string bucket;
    std::string accessKeyId;
    std::string secretAccessKey;
    // A protected secret of the file that this user cannot open: written back unchanged while no new
    // secret replaces it, so that reading and saving never destroys it.
    std::optional<std::string> unopenedSecret;

    bool operator==(const R2Config&) const = default;
};

struct StorageFile {
    bool useR2 = false;
    std::optional<R2Config> r2;
};

// The `cfg` argument of the storage commands, whose four text members the dispatcher has checked.
R2Config r2_config_from_json(const nlohmann::json& value);

// The process-wide lock held from load to save by every change of storage.json.
std::mutex& storage_lock();

// storage.json, or the default when it is missing or unusable. Never fails.
StorageFile load();
// Writes storage.json atomically with the secret protected; "{path}: {e}" or the protection's error text.
// The caller holds `storage_lock()`.
std::optional<std::string> save(const StorageFile& file);

// Nothing, or the first failing rule's message ("bucket is required", the "not a URL" text).
std::optional<std::string> validate(const R2Config& config);

// R2 is in use: `useR2`, a stored record, and that record validates.
bool uses_r2(const StorageFile& file);

// The endpoint address for `config` (HALVANE_R2_ENDPOINT when set).
std::string r2_endpoint(const R2Config& config);

// The S3 client bound to the configured bucket, with the retry policy of the library's store; the
// validation message or "could not configure R2: {e}".
std::variant<S3Client, std::string> r2_store(const R2Config& config);

// Members that are empty after trimming take the stored value (empty when nothing is stored).
R2Config fill_blanks(const R2Config& config);

struct CheckOutcome {
    bool ok = false;
    std::string text;  // the success text "{bucket} — read and write both work", or the error text
};

// Writes, reads back and deletes a check object; a refused write carries a hint for the common causes.
CheckOutcome check_r2(const R2Config& config);

// The storage status that the library page shows, with "secretKeyPlace" ("secret-service", "key-file", or
// null when no secret is stored); never carries the access key id or the secret.
nlohmann::ordered_json status();

// Switches R2 on (only with stored credentials that validate) or off; nothing or the error text.
std::optional<std::string> set_use_r2(bool use_r2);

// Merges `config` with the stored record (blank members keep the stored ones), validates and saves it with
// `use_r2`; nothing or the error text, storage.json unchanged on failure.
std::optional<std::string> save_r2_config(const R2Config& config, bool use_r2);

}  // namespace halvane::storage
