// The request head parser. It is deliberately small and tolerant in what it ignores (versions, header
// lines without a colon, folded lines) and strict only where a mistake would change what the body is:
// the head size, the Content-Length and the chunked decision. A head it cannot take is the client's
// fault, answered 400 (431 when it is too large), never 500.
#include "app/http_request_reader.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/http_limits.h"
#include "app/http_request_errors.h"
#include "engine/core/text_utils.h"

namespace quorvel::server {
namespace {

constexpr std::string_view kLivePath = "/v1/audio/transcriptions/live";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the head in `buffer` ends: the first empty line, each of the two line ends around it being
// "\r\n" or a bare "\n" (which the lines themselves are read with too), looked for from a line end at or
// after `from`. Gives the end of the head's text and the first byte after the empty line; nothing while
// no empty line has arrived.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buffer, std::size_t from) {
    for (std::size_t line_end = buffer.find('\n', from); line_end != std::string_view::npos;
         line_end = buffer.find('\n', line_end + 1)) {
        std::size_t next = line_end + 1;
        if (next < buffer.size() && buffer[next] == '\r') {
            ++next;
        }
        if (next < buffer.size() && buffer[next] == '\n') {
            const std::size_t text_end = line_end > 0 && buffer[line_end - 1] == '\r' ? line_end - 1 : line_end;
            return std::pair{text_end, next + 1};
        }
    }
    return std::nullopt;
}

// The next white-space separated token from `position`, or empty when there is none.
std::string_view next_token(std::string_view line, std::size_t& position) {
    while (position < line.size() && is_space(line[position])) {
        ++position;
    }
    const std::size_t begin = position;
    while (position < line.size() && !is_space(line[position])) {
        ++position;
    }
    return line.substr(begin, position - begin);
}

// An absolute-form target ("http://host:port/path?query", the form sent to proxies, which a server must
// take as well), split into its authority without user information and the origin form that follows
// it ("/" when its path is empty); nothing for any other form.
std::optional<std::pair<std::string_view, std::string>> split_absolute_form(std::string_view target) {
    std::size_t scheme_end = 0;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && engine::core::ascii_lower(target.substr(0, scheme.size())) == scheme) {
            scheme_end = scheme.size();
        }
    }
    if (scheme_end == 0) {
        return std::nullopt;
    }
    const std::size_t authority_end = std::min(target.find_first_of("/?", scheme_end), target.size());
    std::string_view authority = target.substr(scheme_end, authority_end - scheme_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string origin_form(target.substr(authority_end));
    if (origin_form.empty() || origin_form.front() == '?') {
        origin_form.insert(0, "/");
    }
    return std::pair{authority, std::move(origin_form)};
}

}  // namespace

std::string read_request_head(ConnectionStream& stream, std::string& after_head) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestHeadTimeoutMs);
    std::string buffer;
    char chunk[kReceiveBytes];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || stream.wait_readable(static_cast<int>(left)) == WaitResult::timed_out) {
            throw RequestTimeoutError(
                "HTTP request head not complete within " + std::to_string(kRequestHeadTimeoutMs) + " ms",
                !buffer.empty());
        }
        const std::ptrdiff_t count = stream.receive(chunk, sizeof(chunk));
        if (count <= 0) {
            throw HttpRequestError(400, "socket receive failed before HTTP headers");
        }
        // Only the new bytes and the two before them can complete an empty line not yet seen.
        const std::size_t search_from = buffer.size() >= 2 ? buffer.size() - 2 : 0;
        buffer.append(chunk, static_cast<std::size_t>(count));
        if (const auto end = find_head_end(buffer, search_from)) {
            after_head = buffer.substr(end->second);
            buffer.resize(end->first);
            return buffer;
        }
        if (buffer.size() > kMaxHeadBytes) {
            throw HttpRequestError(431, "HTTP headers exceed 1 MiB");
        }
    }
}

HttpRequest parse_request_head(std::string_view head) {
    if (head.empty()) {
        throw HttpRequestError(400, "empty HTTP request");
    }
    HttpRequest request;
    // The authority of an absolute-form target, which stands in for any Host header (RFC 9112
    // section 3.2.2).
    std::optional<std::string> target_host;
    std::size_t line_begin = 0;
    bool first_line = true;
    while (line_begin <= head.size()) {
        std::size_t line_end = head.find('\n', line_begin);
        if (line_end == std::string_view::npos) {
            line_end = head.size();
        }
        std::string_view line = head.substr(line_begin, line_end - line_begin);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line_begin = line_end + 1;

        if (first_line) {
            first_line = false;
            std::size_t position = 0;
            const std::string_view method = next_token(line, position);
            const std::string_view target = next_token(line, position);
            if (method.empty() || target.empty()) {
                throw HttpRequestError(400, "invalid HTTP request line");
            }
            request.method = std::string(method);
            request.version = std::string(next_token(line, position));
            const auto absolute = split_absolute_form(target);
            if (absolute) {
                target_host = std::string(absolute->first);
            }
            const std::string_view origin_form = absolute ? std::string_view(absolute->second) : target;
            const std::size_t question = origin_form.find('?');
            request.path = std::string(origin_form.substr(0, question));
            if (question != std::string_view::npos) {
                request.query = std::string(origin_form.substr(question + 1));
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) {
            continue;
        }
        std::string name = engine::core::ascii_lower(engine::core::trim_whitespace_view(line.substr(0, colon)));
        // A bare CR or a NUL has no place in a field value; each becomes a space (RFC 9110 section 5.5),
        // so that no value copied into an answer's head (an allowed origin, say) can end a line there.
        std::string value(engine::core::trim_whitespace_view(line.substr(colon + 1)));
        std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\0'; }, ' ');
        std::string& stored = request.headers[name];
        // Repeated lines of these are kept as one list, so that the body's framing sees every value.
        if ((name == "transfer-encoding" || name == "content-length") && !stored.empty()) {
            stored += ", ";
            stored += value;
        } else {
            stored = std::move(value);
        }
    }
    if (target_host) {
        request.headers["host"] = std::move(*target_host);
    }
    return request;
}

bool speaks_http_1_1(const HttpRequest& request) {
    const std::string_view version = request.version;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
        !is_digit(version[7])) {
        return true;
    }
    return version[5] > '1' || (version[5] == '1' && version[7] >= '1');
}

std::vector<std::string_view> header_list(const HttpRequest& request, std::string_view name) {
    std::vector<std::string_view> elements;
    const auto header = request.headers.find(std::string(name));
    if (header == request.headers.end()) {
        return elements;
    }
    const std::string_view value = header->second;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        std::size_t end = value.find(',', begin);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        const std::string_view element = engine::core::trim_whitespace_view(value.substr(begin, end - begin));
        if (!element.empty()) {
            elements.push_back(element);
        }
        begin = end + 1;
    }
    return elements;
}

std::vector<std::string> transfer_codings(const HttpRequest& request) {
    std::vector<std::string> codings;
    for (const std::string_view coding : header_list(request, "transfer-encoding")) {
        codings.push_back(engine::core::ascii_lower(coding));
    }
    return codings;
}

bool is_live_transcription_request(const HttpRequest& request) {
    if (request.path != kLivePath) {
        return false;
    }
    const std::vector<std::string> codings = transfer_codings(request);
    return codings.size() == 1 && codings.front() == "chunked";
}

uint64_t parse_content_length(std::string_view value) {
    if (value.empty()) {
        throw std::runtime_error("invalid Content-Length header");
    }
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            throw std::runtime_error("invalid Content-Length header");
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (length > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            throw std::runtime_error("invalid Content-Length header");
        }
        length = length * 10 + digit;
    }
    return length;
}

}  // namespace quorvel::server
