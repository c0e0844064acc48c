// Protection of the stored R2 secret on this platform: the secret is sealed with AES-256-GCM (a fresh
// 96-bit nonce per seal) under one 256-bit storage key of this user, and written as one opaque base64 blob.
// The key lives in the Secret Service (libsecret) when one answers in time; otherwise in
// `key_file_path()`, a 0600 file in a 0700 folder of the application-data folder. The blob records which
// of the two keys sealed it, so a secret sealed under the keyring's key still opens after the file key came
// into use, and the reverse.
//
// Thread safety: every function may be called from any thread. The keys found are kept for the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvane::storage {

enum class KeyPlace { secret_service, key_file };

// "secret-service" or "key-file", as the storage status tells the page.
std::string_view key_place_name(KeyPlace place);

// The file that holds the storage key when no Secret Service answers.
std::filesystem::path key_file_path();

struct SealedSecret {
    std::string blob;  // base64 of: version, key place, nonce, cipher text, tag
    KeyPlace place;
};

// Seals `secret` under the Secret Service's key, else the key file's (both made on first use); the
// error text when neither can be had.
std::variant<SealedSecret, std::string> seal_secret(std::string_view secret);

// The secret in the blob; nothing when the blob is malformed, its key cannot be had, or it was sealed
// under another key (another user or machine).
std::optional<std::string> open_secret(std::string_view blob);

// Which key sealed `blob`; nothing when it is not a blob of ours.
std::optional<KeyPlace> sealed_with(std::string_view blob);

}  // namespace halvane::storage
