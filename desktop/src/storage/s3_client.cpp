// One libcurl easy handle per attempt. SigV4 signing is libcurl's (CURLOPT_AWS_SIGV4); the payload hash
// that S3 servers require in x-amz-content-sha256 is computed here with OpenSSL. No header is removed with
// "Name:": libcurl 7.88 would sign the empty header that it then leaves out, and the server would refuse.
#include "storage/s3_client.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "supervisor/http_fetch.h"

namespace halvane::storage {
namespace {

constexpr long connect_timeout_ms = 10000;
// A transfer slower than this many bytes per second for `low_speed_seconds` is abandoned (and retried).
constexpr long low_speed_bytes = 1024;
// No limit is set on the total time, so a large object may take as long as it needs while it keeps
// moving above the low-speed limit.
constexpr long low_speed_seconds = 30;

// What one attempt produced. `code` tells whether the transfer itself worked; `status` and `body`
// are the server's answer, and status stays 0 when none arrived.
struct Response {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::uint8_t> body;
    std::string curl_error;
};

std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // Each byte gives its high four bits first, then its low four: 0xA7 becomes "a7". The
        // digest of 32 bytes thus gives 64 characters.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// libcurl's write callback, called once per piece received. Returning anything other than the size
// offered would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<std::vector<std::uint8_t>*>(target);
    body->insert(body->end(), data, data + size * count);
    return size * count;
}

// Read position in a body that is borrowed, not copied. Each attempt makes its own, so a retried
// upload starts again from the first byte.
struct Upload {
    std::span<const std::uint8_t> body;
    std::size_t sent = 0;
};

size_t supply(char* buffer, size_t size, size_t count, void* source) {
    auto* upload = static_cast<Upload*>(source);
    // Hands over the smaller of the buffer and what is left. Once all is sent this is 0, which
    // libcurl takes as the end of the body.
    std::size_t n = std::min(size * count, upload->body.size() - upload->sent);
    std::memcpy(buffer, upload->body.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

enum class Method { put, get, head, remove };

// Decides whether trying again could help. A transfer that completed is judged by its status, a
// broken one by libcurl's code.
bool is_transient(const Response& r) {
    switch (r.code) {
        case CURLE_OK:
            // Other statuses, such as 403 or 404, are final answers, and repeating the request
            // would only delay them.
            return r.status >= 500 || r.status == 429;
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        // Errors not listed, such as a malformed address or a certificate that fails verification,
        // are returned after the first attempt.
        default:
            return false;
    }
}

// The <Code> of an S3 error document, else "".
std::string error_code_of(const std::vector<std::uint8_t>& body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto start = text.find("<Code>");
    if (start == std::string_view::npos) return "";
    // Steps over the six characters of "<Code>", so that `start` is at the first character of the
    // value.
    start += 6;
    auto end = text.find("</Code>", start);
    // A missing end tag or a value of over 100 characters is treated as no code, which keeps
    // arbitrary body text out of the error message.
    if (end == std::string_view::npos || end - start > 100) return "";
    return std::string(text.substr(start, end - start));
}

// Builds the text from libcurl's error when the transfer failed, otherwise from the status and the
// <Code> of the body, for instance "HTTP 503 Service Unavailable: SlowDown (after 3 retries)".
S3Error describe(const Response& r, int retries) {
    S3Error error;
    if (r.code != CURLE_OK) {
        error.message = curl_easy_strerror(r.code);
        if (!r.curl_error.empty()) error.message += ": " + r.curl_error;
    } else {
        std::string code = error_code_of(r.body);
        error.message = "HTTP " + std::to_string(r.status);
        if (auto reason = http_reason_phrase(r.status); !reason.empty()) error.message += " " + std::string(reason);
        if (!code.empty()) error.message += ": " + code;
        // An empty code counts as not found because the answer to a HEAD request has no body to
        // carry one. A 404 with another code, such as NoSuchBucket, is not a missing object.
        error.not_found = r.status == 404 && (code.empty() || code == "NoSuchKey");
    }
    if (retries > 0) error.message += " (after " + std::to_string(retries) + " retries)";
    return error;
}

// Makes one request on a fresh handle, with no retry. A failure is reported in the returned
// Response and left for perform() to judge.
Response attempt(const S3Settings& s, Method method, const std::string& key, std::span<const std::uint8_t> body) {
    Response response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.code = CURLE_FAILED_INIT;
        return response;
    }
    CURL* h = curl.get();
    const std::string url = s.endpoint + "/" + s.bucket + "/" + encode_key_path(key);
    // The fields are the two provider names, the region and the service, which libcurl uses to
    // build the signature.
    const std::string sigv4 = "aws:amz:" + s.region + ":s3";
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* raw = nullptr;
    // The hash covers exactly the bytes that are sent; for get, head and remove that is the hash
    // of an empty body.
    raw = curl_slist_append(raw, ("x-amz-content-sha256: " + sha256_hex(body)).c_str());
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    Upload upload{body};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, s.access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.secret_access_key.c_str());
    // libcurl copies the string options but not this list, the error buffer or the upload state,
    // so those must live until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Keeps libcurl from using signals for its time-outs, which would disturb a program that makes
    // requests from several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_seconds);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    switch (method) {
        case Method::put:
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, supply);
            curl_easy_setopt(h, CURLOPT_READDATA, &upload);
            // The size announced here becomes the Content-Length, so it has to equal what supply()
            // delivers in total.
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
            break;
        case Method::get:
            break;
        case Method::head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::remove:
            // Only the method word changes; the answer's body is still collected, so a failed
            // delete can report its <Code>.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    response.code = curl_easy_perform(h);
    // The buffer starts zeroed, so this stays empty when libcurl has nothing to add to its general
    // error text.
    response.curl_error = error_buffer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Runs the request with the retry policy; the last response and how many retries it took.
std::pair<Response, int> perform(const S3Settings& s, Method method, const std::string& key,
                                 std::span<const std::uint8_t> body) {
    // The clock includes the time spent inside attempts, not just the waits between them.
    const auto started = std::chrono::steady_clock::now();
    auto wait = s.retry.first_wait;
    for (int retries = 0;; ++retries) {
        Response response = attempt(s, method, key, body);
        // With the default policy there are at most four attempts: retries goes 0, 1, 2, 3 and the
        // last one is returned whatever its result. The limits are checked before sleeping, so no
        // wait is spent without an attempt after it.
        if (!is_transient(response) || retries >= s.retry.max_retries ||
            std::chrono::steady_clock::now() - started >= s.retry.retry_window) {
            return {std::move(response), retries};
        }
        std::this_thread::sleep_for(wait);
        // With the defaults the waits are 100, 200 and 400 ms. The factor is a double, so the
        // product is cast back to whole milliseconds before max_wait caps it.
        wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(wait * s.retry.factor), s.retry.max_wait);
    }
}

bool succeeded(const Response& r) {
    return r.code == CURLE_OK && r.status >= 200 && r.status < 300;
}

}  // namespace

std::string encode_key_path(const std::string& key) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte is taken as unsigned, since a negative char would be an invalid argument to isalnum
    // and a bad index into the digit table.
    for (unsigned char c : key) {
        // "/" stays as it is because it separates the key's segments. "a b/ü.wav" in UTF-8 becomes
        // "a%20b/%C3%BC.wav".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::variant<S3Client, std::string> S3Client::create(S3Settings settings) {
    const std::string& e = settings.endpoint;
    if (!(e.starts_with("https://") || e.starts_with("http://")) || e.find_first_of(" \t\r\n") != std::string::npos) {
        return "invalid endpoint address " + e;
    }
    while (settings.endpoint.ends_with("/")) settings.endpoint.pop_back();
    // A slash, question mark or hash in the bucket would shift where the path, query or fragment
    // of the address begins.
    if (settings.bucket.empty() || settings.bucket.find_first_of("/?# ") != std::string::npos) {
        return "invalid bucket name " + settings.bucket;
    }
    return S3Client(std::move(settings));
}

std::optional<S3Error> S3Client::put(const std::string& key, std::span<const std::uint8_t> body) const {
    auto [r, retries] = perform(settings_, Method::put, key, body);
    if (succeeded(r)) return std::nullopt;
    return describe(r, retries);
}

std::variant<std::vector<std::uint8_t>, S3Error> S3Client::get(const std::string& key) const {
    auto [r, retries] = perform(settings_, Method::get, key, {});
    // The body is moved out of the response, so the object is not held twice.
    if (succeeded(r)) return std::move(r.body);
    return describe(r, retries);
}

std::optional<S3Error> S3Client::head(const std::string& key) const {
    auto [r, retries] = perform(settings_, Method::head, key, {});
    if (succeeded(r)) return std::nullopt;
    return describe(r, retries);
}

std::optional<S3Error> S3Client::remove(const std::string& key) const {
    auto [r, retries] = perform(settings_, Method::remove, key, {});
    if (succeeded(r)) return std::nullopt;
    // The message is built before the decision because describe() is also what tells a missing
    // object from other 404 answers.
    S3Error error = describe(r, retries);
    // A missing object is gone already; a missing bucket (404 NoSuchBucket) is a failure like any other.
    if (error.not_found) return std::nullopt;
    return error;
}

}  // namespace halvane::storage
