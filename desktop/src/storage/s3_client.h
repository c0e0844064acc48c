// A small S3 client over libcurl for one bucket: put, get, head and delete of whole objects, with path-style
// addresses ({endpoint}/{bucket}/{key}), requests signed by libcurl's AWS SigV4 (the payload hash header is
// ours, which libcurl does not add) and TLS through OpenSSL. Failed requests that may succeed when tried
// again (no connection, a dropped connection, a time-out, status 5xx or 429) are retried by `RetryPolicy`.
//
// Error texts carry the HTTP status and reason ("HTTP 403 Forbidden: SignatureDoesNotMatch") or libcurl's
// description; they never carry the credentials.
//
// Thread safety: a client holds only its settings; every request builds its own libcurl handle, so one
// client may serve several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace halvane::storage {

struct RetryPolicy {
    int max_retries = 3;
    std::chrono::milliseconds first_wait{100};
    double factor = 2.0;
    std::chrono::milliseconds max_wait{15000};
    // No retry is started once this much time has passed since the first attempt.
    std::chrono::milliseconds retry_window{20000};
};

struct S3Settings {
    std::string endpoint;  // "https://host[:port]" without a trailing slash
    std::string region;
    std::string bucket;
    std::string access_key_id;
    std::string secret_access_key;
    RetryPolicy retry;
};

struct S3Error {
    bool not_found = false;  // status 404 for an object (NoSuchKey)
    std::string message;
};

class S3Client {
public:
    // Refuses an endpoint that is not an http or https address.
    static std::variant<S3Client, std::string> create(S3Settings settings);

    std::optional<S3Error> put(const std::string& key, std::span<const std::uint8_t> body) const;
    std::variant<std::vector<std::uint8_t>, S3Error> get(const std::string& key) const;
    // Nothing when the object exists.
    std::optional<S3Error> head(const std::string& key) const;
    // A missing object is not an error.
    std::optional<S3Error> remove(const std::string& key) const;

    const S3Settings& settings() const { return settings_; }

private:
    explicit S3Client(S3Settings settings) : settings_(std::move(settings)) {}
    S3Settings settings_;
};

// The key as a URL path: every byte other than A-Z a-z 0-9 - . _ ~ and "/" as %XX.
std::string encode_key_path(const std::string& key);

}  // namespace halvane::storage
