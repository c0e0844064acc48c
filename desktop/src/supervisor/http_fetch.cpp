// libcurl easy handles owned by unique_ptr; the status check runs from the first body callback, which
// libcurl calls only after the headers are complete.
#include "supervisor/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace halvane {
namespace {

// unique_ptr skips the deleter for a null pointer, so a failed curl_easy_init needs no clean-up of
// its own.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Uses libcurl's own URL parser, so a port, path or user name around the host does not affect the
// comparison. A URL that cannot be parsed counts as not loopback, and make_handle then leaves the
// proxy settings alone.
bool is_loopback_url(const std::string& url) {
    CURLU* parts = curl_url();
    if (!parts) return false;
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        // libcurl returns an IPv6 host with its brackets, hence "[::1]". The view points into
        // host, so the comparisons must come before curl_free.
        std::string_view name(host);
        loopback = name == "localhost" || name == "[::1]" || name.starts_with("127.");
    }
    curl_free(host);
    curl_url_cleanup(parts);
    return loopback;
}

// Sets the options that the three request functions share; each then adds its write callback and
// may override a setting, as http_post_json does for redirects. The result is null when libcurl
// cannot create a handle, so callers test it before use. To libcurl a total timeout of 0 means no
// limit.
CurlHandle make_handle(const std::string& url, HttpTimeouts timeouts) {
    static std::once_flag global_init;
    // Global set-up must finish before a handle is created. call_once makes threads that arrive
    // together wait for the first one instead of initialising twice.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    // Requests may run on several threads: without this option libcurl may use SIGALRM to time out
    // name resolution, which does not work reliably in a multi-threaded process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);  // model hosts answer with redirects to their CDN
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // The model host is reached through the proxy the environment names (http_proxy, https_proxy, no_proxy,
    // as libcurl reads them); the server on the loopback interface is always reached directly.
    if (is_loopback_url(url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    return handle;
}

// What on_body needs, passed through CURLOPT_WRITEDATA. The pointers borrow from http_get_stream's
// frame and arguments, which stay alive because curl_easy_perform blocks until the transfer ends.
struct StreamState {
    CURL* handle;
    const StatusCheck* on_status;
    const BodySink* sink;
    bool checked = false;
    bool headers_arrived = false;
};

// The first call asks on_status before handing anything to the sink, so a refused answer delivers
// no byte. libcurl goes on only if the return value equals the bytes offered; the error value ends
// the transfer with CURLE_WRITE_ERROR, so http_get_stream reports an error even when the caller
// chose to stop.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<StreamState*>(user);
    size_t bytes = size * count;
    if (!state->checked) {
        state->checked = true;
        state->headers_arrived = true;
        long status = 0;
        curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
        if (!(*state->on_status)(status)) return CURL_WRITEFUNC_ERROR;
    }
    return (*state->sink)(std::string_view(data, bytes)) ? bytes : CURL_WRITEFUNC_ERROR;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

std::variant<HttpAnswer, std::string> http_get(const std::string& url, HttpTimeouts timeouts) {
    CurlHandle handle = make_handle(url, timeouts);
    if (!handle) return std::string("failed to create an HTTP client");
    HttpAnswer answer;
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
    CURLcode rc = curl_easy_perform(handle.get());
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

StreamOutcome http_get_stream(const std::string& url, HttpTimeouts timeouts, std::size_t buffer_bytes,
                              const StatusCheck& on_status, const BodySink& sink) {
    StreamOutcome outcome;
    CurlHandle handle = make_handle(url, timeouts);
    if (!handle) {
        outcome.error = "failed to create an HTTP client";
        return outcome;
    }
    StreamState state{handle.get(), &on_status, &sink};
    // Zero-filled so that an empty first byte means libcurl left no detailed message; the generic
    // text of the result code is used then.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle.get(), CURLOPT_BUFFERSIZE, static_cast<long>(buffer_bytes));
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
    CURLcode rc = curl_easy_perform(handle.get());
    // When the transfer fails before the first body byte, on_status is not called at all, and the
    // caller learns of the failure through outcome.error.
    if (!state.checked && rc == CURLE_OK) {
        // An empty body never reaches the write callback: check the status now.
        state.checked = true;
        state.headers_arrived = true;
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (!on_status(status)) rc = CURLE_WRITE_ERROR;
    }
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    // A non-zero status covers a transfer that failed between the headers and the first body byte,
    // such as by a timeout: on_body never ran, yet an answer had begun.
    outcome.headers_arrived = state.headers_arrived || outcome.status != 0;
    if (rc != CURLE_OK) outcome.error = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    return outcome;
}

// Unlike http_get, this keeps what arrived: after a failure the outcome can hold a status and part
// of the body next to the error, so callers must look at error before they use the body.
PostOutcome http_post_json(const std::string& url, const std::string& json_body, HttpTimeouts timeouts) {
    PostOutcome outcome;
    CurlHandle handle = make_handle(url, timeouts);
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    // libcurl keeps only a pointer to this list, so it must live until curl_easy_perform has
    // returned.
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!handle || !headers) {
        outcome.error = "failed to create an HTTP client";
        return outcome;
    }
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy the body; json_body stays valid because the call blocks. Setting this
    // option also makes the request a POST, and the explicit size below means a zero byte cannot
    // cut the body short.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, json_body.data());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    // Overrides make_handle's setting: a 3xx answer comes back to the caller with its own status,
    // and the body is not sent on to another address.
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &outcome.body);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
    CURLcode rc = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.headers_arrived = outcome.status != 0;
    if (rc != CURLE_OK) outcome.error = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
    return outcome;
}

// For example, 404 gives "404 Not Found", while 306 is not in the table and gives "306 <unknown
// status code>".
std::string http_status_text(long status) {
    std::string_view reason = http_reason_phrase(status);
    return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// The views refer to string literals, so they stay valid for the life of the process.
// http_status_text relies on the empty result to recognise an unlisted code.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
    }
    return "";
}

}  // namespace halvane
