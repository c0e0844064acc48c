// The desktop's one secret in the Secret Service (libsecret): the key that protects the stored R2 secret.
// Every call is asynchronous on a private main context that this module iterates itself, bounded by a
// time-out, so a locked keyring that wants a prompt, or a session without a Secret Service, never blocks
// the caller for longer than the time-out (and never the UI thread, which does not call these).
//
// Thread safety: calls from several threads are serialised inside.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace halvane::platform {

enum class SecretLookup { found, missing, unavailable };

struct SecretLookupResult {
    SecretLookup state = SecretLookup::unavailable;
    std::string value;  // the stored text when found
};

// The stored storage key, or why there is none.
SecretLookupResult lookup_storage_key(std::chrono::milliseconds timeout);

// Stores `value` as the storage key in the default collection; false when the service refused, failed or
// did not answer in time.
bool store_storage_key(const std::string& value, std::chrono::milliseconds timeout);

}  // namespace halvane::platform
