// Answer bytes and query parameters. Nothing here touches a socket; the connection sends the bytes.
#include "app/http_response.h"

#include <stdexcept>

#include "engine/core/number_parsing.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;

// Builds answer values and turns them into the text that goes on the wire: a plain answer in one
// piece, a streamed one only as far as the blank line that ends its head. Both start from the same
// status line and put the extra headers after the fixed ones. The query readers scan the raw query
// on each call; the integer reader rests on the text reader and reports a bad value by throwing.
// Nothing is kept between calls.
std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

// The map is unordered, so the order of these lines is not fixed. A name that the fixed lines
// already use would be sent twice.
void append_extra_headers(std::string& out, const HttpResponse& response) {
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
}

}  // namespace

HttpResponse make_json_response(std::string body, int status) {
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

HttpResponse make_error_response(int status, std::string_view message, std::string_view type) {
    JsonWriter body;
    body.begin_object().key("error").begin_object().key("message").string(message).key("type").string(type);
    return make_json_response(body.end_object().end_object().take(), status);
}

// The view points at a string literal, so it stays valid after the call. A status without a case
// still gives a complete line, such as "HTTP/1.1 502 Error".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

std::string serialize_response(const HttpResponse& response) {
    std::string out = status_line(response.status);
    out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    append_extra_headers(out, response);
    out += "\r\n";
    out += response.body;
    return out;
}

// No Content-Length is written: the body's size is unknown until stream_body has run.
std::string serialize_stream_head(const HttpResponse& response, bool chunked) {
    std::string out = status_line(response.status);
    out += "Content-Type: " + response.content_type + "\r\n";
    if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    out += "Cache-Control: no-cache\r\nConnection: close\r\n";
    append_extra_headers(out, response);
    out += "\r\n";
    return out;
}

std::string query_parameter(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    // For "a=1&b=2" (7 characters) the items start at 0 and 4; the last one ends at 7, so start
    // becomes 8 and the loop stops.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        // Without '=' the position is npos and substr takes the whole item, so a bare "model"
        // matches the key "model" and yields an empty value.
        const std::string_view name = item.substr(0, equals);
        if (name == key) {
            return equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::string();
}

int query_int_parameter(const HttpRequest& request, std::string_view name, int fallback, int minimum, int maximum) {
    const std::string text = query_parameter(request.query, name);
    if (text.empty()) {
        return fallback;
    }
    int64_t value = 0;
    std::size_t consumed = 0;
    try {
        value = engine::core::parse_stoll_prefix(text, &consumed);
    } catch (const std::exception&) {
        // A parse that throws is folded into the same refusal as text that is not wholly a number.
        consumed = 0;
    }
    if (consumed == 0 || consumed != text.size()) {
        throw std::runtime_error("live transcription " + std::string(name) + " must be an integer");
    }
    if (value < minimum || value > maximum) {
        throw std::runtime_error("live transcription " + std::string(name) + " must be between " +
                                 std::to_string(minimum) + " and " + std::to_string(maximum));
    }
    // The range was checked in 64 bits against int bounds, so the cast cannot lose anything.
    return static_cast<int>(value);
}

}  // namespace quorvel::server
