#include "app/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "app/http_request_reader.h"
#include "app/http_response.h"
#include "app/request_body_reader.h"
#include "memory_connection_stream.h"

namespace quorvel::server {
namespace {

using testing::MemoryConnectionStream;

class RecordingHandler : public IHttpHandler {
public:
    HttpResponse handle(const HttpRequest& request) override {
        seen = request;
        ++handle_calls;
        if (respond) {
            return respond(request);
        }
        return make_json_response("{}");
    }
    LiveIngestLimits live_ingest_limits(const HttpRequest& /*request*/) override {
        ++limits_calls;
        return limits;
    }

    std::optional<HttpResponse> answer_before_body(const HttpRequest& request) override {
        if (refuse_early && refuse_early(request)) {
            return make_error_response(403, "refused by its head", "forbidden");
        }
        return std::nullopt;
    }

    std::optional<HttpResponse> answer_from_body_start(const HttpRequest& /*request*/,
                                                       std::string_view body_start) override {
        ++start_checks;
        largest_start_seen = std::max(largest_start_seen, body_start.size());
        if (refuse_start && refuse_start(body_start)) {
            return make_error_response(400, "refused by its first bytes", "invalid_request_error");
        }
        return std::nullopt;
    }

    std::function<HttpResponse(const HttpRequest&)> respond;
    std::function<bool(const HttpRequest&)> refuse_early;
    std::function<bool(std::string_view)> refuse_start;
    int start_checks = 0;
    std::size_t largest_start_seen = 0;
    LiveIngestLimits limits;
    HttpRequest seen;
    int handle_calls = 0;
    int limits_calls = 0;
};

std::string answer_body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string server_error_body(const std::string& message) {
    return make_error_response(500, message, "server_error").body;
}

std::string client_error_body(int status, const std::string& message) {
    return make_error_response(status, message, status == 501 ? "not_implemented" : "invalid_request_error").body;
}

std::string serve(MemoryConnectionStream& stream, RecordingHandler& handler,
                  uint64_t max_request_body_bytes = kDefaultMaxRequestBodyBytes) {
    serve_connection(stream, handler, max_request_body_bytes);
    return stream.output;
}

std::string serve(const std::string& input, RecordingHandler& handler,
                  uint64_t max_request_body_bytes = kDefaultMaxRequestBodyBytes) {
    MemoryConnectionStream stream(input);
    return serve(stream, handler, max_request_body_bytes);
}

TEST(HttpConnection, request_line_and_target_are_split_as_sent) {
    RecordingHandler handler;
    const std::string answer = serve("GET /health\r\n\r\n", handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(handler.seen.method, "GET");
    EXPECT_EQ(handler.seen.path, "/health");
    EXPECT_EQ(handler.seen.query, "");

    serve("post /x?a=1?b=2 HTTP/1.1\r\n\r\n", handler);
    EXPECT_EQ(handler.seen.method, "post");
    EXPECT_EQ(handler.seen.path, "/x");
    EXPECT_EQ(handler.seen.query, "a=1?b=2");
    serve("GET /x? HTTP/1.1\r\n\r\n", handler);
    EXPECT_EQ(handler.seen.query, "");
}

TEST(HttpConnection, an_absolute_form_target_gives_its_path_and_query_and_its_authority_is_the_host) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        const char* host;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/health", "/health", "", "127.0.0.1:8080"},
        {"HTTP://localhost/v1/audio/voices?model=tts", "/v1/audio/voices", "model=tts", "localhost"},
        {"https://user:secret@localhost:8080/x?a=b/c", "/x", "a=b/c", "localhost:8080"},
        {"http://localhost:8080", "/", "", "localhost:8080"},
        {"http://localhost?a=1", "/", "a=1", "localhost"},
        {"/http://localhost/x", "/http://localhost/x", "", "given"},
        {"httpx://localhost/x", "httpx://localhost/x", "", "given"},
    };
    RecordingHandler handler;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target);
        serve("GET " + std::string(item.target) + " HTTP/1.1\r\nHost: given\r\n\r\n", handler);
        EXPECT_EQ(handler.seen.path, item.path);
        EXPECT_EQ(handler.seen.query, item.query);
        EXPECT_EQ(handler.seen.headers["host"], item.host);
    }
}

TEST(HttpConnection, a_request_refused_by_its_head_is_answered_without_reading_its_body) {
    // Announces a 512 MiB body; only its first bytes ever arrive. The answer must not wait for the rest,
    // and nothing after the head is received (ordinary and live bodies alike).
    for (const std::string& framing :
         {std::string("Content-Length: 536870912\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
        const std::string path = framing.starts_with("Content") ? "/v1/audio/speech" : "/v1/audio/transcriptions/live";
        RecordingHandler handler;
        handler.refuse_early = [](const HttpRequest& request) { return request.headers.count("origin") > 0; };
        MemoryConnectionStream stream;
        stream.add("POST " + path + " HTTP/1.1\r\nOrigin: http://evil.example\r\n" + framing + "\r\n");
        stream.add(std::string(8192, 'x'));
        const std::string answer = serve(stream, handler, uint64_t{1} << 40);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
        EXPECT_EQ(answer_body(answer), make_error_response(403, "refused by its head", "forbidden").body);
        EXPECT_EQ(stream.receive_calls, 1) << path;
        EXPECT_EQ(handler.handle_calls, 0);
        EXPECT_EQ(handler.limits_calls, 0);
    }
}

TEST(HttpConnection, a_terminator_split_across_receives_is_found) {
    // The head ends at its first empty line, whether its lines end in CRLF or, as a hand-typed request
    // through netcat sends them, in a bare LF; the body starts right after it, CR or LF included.
    const std::string_view line_ends[][2] = {{"\r\n", "\r\n"}, {"\n", "\n"}, {"\r\n", "\n"}, {"\n", "\r\n"}};
    for (const auto& [line_end, empty_line] : line_ends) {
        const std::string request = "POST /x HTTP/1.1" + std::string(line_end) + "Content-Length: 3" +
                                    std::string(line_end) + std::string(empty_line) + "\n\rc";
        for (std::size_t piece : {1u, 2u, 3u, 5u}) {
            RecordingHandler handler;
            MemoryConnectionStream stream;
            for (std::size_t offset = 0; offset < request.size(); offset += piece) {
                stream.add(request.substr(offset, piece));
            }
            const std::string answer = serve(stream, handler);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << piece << ": " << answer;
            EXPECT_EQ(handler.seen.path, "/x") << piece;
            EXPECT_EQ(handler.seen.body, "\n\rc") << piece;
            EXPECT_EQ(handler.seen.headers.at("content-length"), "3") << piece;
        }
    }
}

// A head the client got wrong, or left unfinished, is the client's fault, not the server's.
TEST(HttpConnection, malformed_heads_get_a_400_with_their_message) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET\r\n\r\n", "invalid HTTP request line"},
        {"\r\n\r\n", "empty HTTP request"},
        {" \t \r\nHost: x\r\n\r\n", "invalid HTTP request line"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "socket receive failed before HTTP headers"},
        {"", "socket receive failed before HTTP headers"},
    };
    for (const auto& [input, message] : cases) {
        RecordingHandler handler;
        const std::string answer = serve(input, handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << input;
        EXPECT_EQ(answer_body(answer), client_error_body(400, message)) << input;
        EXPECT_EQ(handler.handle_calls, 0);
    }
}

TEST(HttpConnection, a_client_that_goes_silent_gets_408_unless_it_never_sent_a_byte) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n", "HTTP request head not complete within 10000 ms"},
        {"G", "HTTP request head not complete within 10000 ms"},
        {"POST /v1/tasks/run HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP request body stalled for 30000 ms"},
        {"", ""},
    };
    for (const auto& [input, message] : cases) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        if (!input.empty()) {
            stream.add(input);
        }
        stream.stay_silent_at_end();
        const std::string answer = serve(stream, handler);
        if (message.empty()) {
            EXPECT_EQ(answer, "") << "a connection without a request is closed without an answer";
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << input;
            EXPECT_EQ(answer_body(answer), make_error_response(408, message, "request_timeout").body) << input;
        }
        EXPECT_EQ(handler.handle_calls, 0);
    }
}

TEST(HttpConnection, header_names_are_lower_cased_values_trimmed_and_the_last_line_wins) {
    const HttpRequest head = parse_request_head(
        "POST /x HTTP/1.1\r\ncontent-type: a\r\nContent-Type:  b \t\r\nno colon here\r\n"
        "Transfer-Encoding: chunked\r\nTRANSFER-ENCODING: chunked\r\nContent-Length: 3\r\n"
        "Content-Length: 2");
    EXPECT_EQ(head.headers.at("content-type"), "b");
    EXPECT_EQ(head.headers.at("transfer-encoding"), "chunked, chunked");
    EXPECT_EQ(head.headers.at("content-length"), "3, 2");
    EXPECT_EQ(head.headers.size(), 3u);
}

TEST(HttpConnection, a_bare_cr_or_a_nul_in_a_value_becomes_a_space) {
    using namespace std::string_literals;
    const HttpRequest head = parse_request_head(
        "GET / HTTP/1.1\r\nOrigin: http://a.example\rSet-Cookie: injected=1\r\nX-Nul: a\0b\r\n"s);
    EXPECT_EQ(head.headers.at("origin"), "http://a.example Set-Cookie: injected=1");
    EXPECT_EQ(head.headers.at("x-nul"), "a b");
}

TEST(HttpConnection, repeated_content_lengths_must_agree) {
    for (const char* lengths : {"Content-Length: 3\r\nContent-Length: 2", "Content-Length: 2, 3"}) {
        RecordingHandler handler;
        const std::string answer = serve(std::string("POST /x HTTP/1.1\r\n") + lengths + "\r\n\r\nabc", handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << lengths;
        EXPECT_EQ(answer_body(answer), client_error_body(400, "conflicting Content-Length values")) << lengths;
        EXPECT_EQ(handler.handle_calls, 0);
    }
    for (const char* lengths : {"Content-Length: 3\r\nContent-Length: 3", "Content-Length: 3, 3"}) {
        RecordingHandler handler;
        serve(std::string("POST /x HTTP/1.1\r\n") + lengths + "\r\n\r\nabcd", handler);
        EXPECT_EQ(handler.seen.body, "abc") << lengths;
    }
}

TEST(HttpConnection, content_length_must_be_plain_decimal_digits) {
    for (const char* value : {"12abc", "-1", "+5", "", "1 2", "1.5", "18446744073709551616"}) {
        RecordingHandler handler;
        const std::string answer =
            serve(std::string("POST /x HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n0123456789ab", handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << value;
        EXPECT_EQ(answer_body(answer), client_error_body(400, "invalid Content-Length header")) << value;
    }
    RecordingHandler handler;
    serve("POST /x HTTP/1.1\r\nContent-Length:  12 \r\n\r\n0123456789ab", handler);
    EXPECT_EQ(handler.seen.body, "0123456789ab");
}

TEST(HttpConnection, body_is_cut_at_its_length_and_absent_without_a_length) {
    RecordingHandler handler;
    MemoryConnectionStream split;
    split.add("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe");
    split.add("llo!!!");
    serve(split, handler);
    EXPECT_EQ(handler.seen.body, "hello");

    serve("POST /x HTTP/1.1\r\n\r\nignored bytes", handler);
    EXPECT_EQ(handler.seen.body, "");

    // A client that closes before its Content-Length has arrived sent a short body: its fault.
    const std::string answer = serve("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_EQ(answer_body(answer), client_error_body(400, "socket receive failed while reading HTTP body"));
}

TEST(HttpConnection, a_body_over_the_limit_is_refused_before_it_is_read) {
    RecordingHandler handler;
    MemoryConnectionStream stream;
    stream.add("POST /x HTTP/1.1\r\nContent-Length: 2147483649\r\n\r\n");
    stream.add("body bytes that must never be received");
    const std::string answer = serve(stream, handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
    EXPECT_EQ(answer_body(answer), client_error_body(413, "request body exceeds the maximum of 536870912 bytes"));
    EXPECT_EQ(stream.receive_calls, 1);

    RecordingHandler at_limit;
    serve("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", at_limit, 4);
    EXPECT_EQ(at_limit.seen.body, "body");
    const std::string zero_limit = serve("POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nb", at_limit, 0);
    EXPECT_EQ(answer_body(zero_limit), client_error_body(413, "request body exceeds the maximum of 0 bytes"));
}

TEST(HttpConnection, a_client_waiting_for_continue_is_told_unless_its_body_is_refused_or_already_sent) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        std::string head;
        std::string body;
        bool continues;
        std::string_view status;
        std::string_view version = "HTTP/1.1";
    };
    const Case cases[] = {
        {"Content-Length: 4\r\nExpect: 100-continue\r\n", "body", true, "200"},
        {"Transfer-Encoding: chunked\r\nExpect: 100-Continue \r\n", "4\r\nbody\r\n0\r\n\r\n", true, "200"},
        {"Content-Length: 4\r\n", "body", false, "200"},                                             // not asked
        {"Expect: 100-continue\r\n", "", false, "200"},                                              // no body
        {"Content-Length: 5000\r\nExpect: 100-continue\r\n", std::string(5000, 'x'), false, "413"},  // refused
        // A client before HTTP/1.1 knows no interim answers, and sends its body without one.
        {"Content-Length: 4\r\nExpect: 100-continue\r\n", "body", false, "200", "HTTP/1.0"},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        stream.add("POST /x " + std::string(c.version) + "\r\n" + c.head + "\r\n");
        stream.add(c.body);
        const std::string answer = serve(stream, handler, 4096);
        EXPECT_EQ(answer.starts_with(kContinue), c.continues) << c.head << answer;
        const std::string final_answer = c.continues ? answer.substr(kContinue.size()) : answer;
        EXPECT_TRUE(final_answer.starts_with("HTTP/1.1 " + std::string(c.status))) << c.head << answer;
    }
    // A body that came with the head needs no go-ahead.
    RecordingHandler handler;
    const std::string answer =
        serve("POST /x HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody", handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(handler.seen.body, "body");
}

// The wire form of `body` in chunks of the given sizes (the last one takes the rest), with a chunk
// extension and a trailer.
std::string chunked(const std::string& body, std::initializer_list<std::size_t> sizes) {
    std::string wire;
    std::size_t offset = 0;
    for (auto size = sizes.begin(); offset < body.size(); ++size) {
        const std::size_t count = size == sizes.end() ? body.size() - offset : std::min(*size, body.size() - offset);
        char line[32];
        std::snprintf(line, sizeof(line), "%zX;piece=%zu\r\n", count, offset);
        wire += line + body.substr(offset, count) + "\r\n";
        offset += count;
        if (size == sizes.end()) {
            break;
        }
    }
    return wire + "0\r\nX-Checksum: none\r\n\r\n";
}

// `body` in chunks of `size` bytes each.
std::string chunked_evenly(const std::string& body, std::size_t size) {
    std::string wire;
    char line[32];
    for (std::size_t offset = 0; offset < body.size(); offset += size) {
        const std::size_t count = std::min(size, body.size() - offset);
        std::snprintf(line, sizeof(line), "%zX\r\n", count);
        wire += line + body.substr(offset, count) + "\r\n";
    }
    return wire + "0\r\n\r\n";
}

TEST(HttpConnection, a_chunked_body_is_decoded_whole_for_every_route_and_wins_over_a_content_length) {
    std::string body;
    for (int i = 0; body.size() < 200000; ++i) {
        body += "line " + std::to_string(i) + "\n";
    }
    const std::string wire =
        "POST /v1/audio/transcriptions HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n"
        "Content-Length: 12\r\n\r\n" +
        chunked(body, {1, 7, 65537, 3});
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 8192u, 70000u}) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        for (std::size_t offset = 0; offset < wire.size(); offset += piece) {
            stream.add(wire.substr(offset, piece));
        }
        EXPECT_EQ(serve_connection(stream, handler, kDefaultMaxRequestBodyBytes), 0u) << piece;
        EXPECT_TRUE(stream.output.starts_with("HTTP/1.1 200 OK\r\n")) << piece;
        EXPECT_TRUE(handler.seen.body == body) << piece << ": " << handler.seen.body.size() << " bytes";
        EXPECT_EQ(handler.seen.body_stream, nullptr);
    }
}

TEST(HttpConnection, transfer_codings_other_than_one_chunked_are_refused) {
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"/x", "gzip", 501, "unsupported transfer coding: gzip"},
        {"/x", "gzip, chunked", 501, "unsupported transfer coding: gzip"},
        {"/x", "chunked, identity", 501, "unsupported transfer coding: identity"},
        {"/v1/audio/transcriptions/live", "deflate,chunked", 501, "unsupported transfer coding: deflate"},
        {"/x", "chunked, chunked", 400, "chunked transfer coding applied more than once"},
        {"/x", "", 400, "invalid Transfer-Encoding header"},
        {"/x", " , ", 400, "invalid Transfer-Encoding header"},
    };
    for (const auto& [path, coding, status, message] : cases) {
        RecordingHandler handler;
        const std::string answer = serve(std::string("POST ") + path + " HTTP/1.1\r\nTransfer-Encoding: " + coding +
                                             "\r\nContent-Length: 5\r\n\r\nhello",
                                         handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                                       "\r\n"))
            << coding << ": " << answer;
        EXPECT_EQ(answer_body(answer), client_error_body(status, message)) << coding;
        EXPECT_EQ(handler.handle_calls, 0);
        EXPECT_EQ(handler.limits_calls, 0);
    }
}

TEST(HttpConnection, chunked_body_faults_are_answered_with_their_status) {
    // {chunked wire after the head, whether the client then goes silent instead of closing, status, message}
    const std::tuple<std::string, bool, int, std::string> cases[] = {
        {"zz\r\n", false, 400, "chunked request body: invalid chunk size \"zz\""},
        {"5\r\nhelloXY0\r\n\r\n", false, 400, "chunked request body: chunk data not terminated by CRLF"},
        {"5\r\nhel", false, 400, "chunked request body: connection closed mid-chunk"},
        {"5\r\nhello\r\n", false, 400, "chunked request body: connection closed before the terminating chunk"},
        {"900001\r\n", false, 400, "chunked request body: chunk size exceeds the maximum"},
        // The limit counts what is received, chunk framing included: 3 + 26 + 2 + 5 = 36 bytes.
        {"1a\r\n" + std::string(26, 'a') + "\r\n0\r\n\r\n", false, 413, "request body exceeds the maximum of 32 bytes"},
        {"10\r\n" + std::string(16, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n", false, 413,
         "request body exceeds the maximum of 32 bytes"},
        {"5\r\nhel", true, 408, "HTTP request body stalled for 30000 ms"},
    };
    for (const auto& [wire, silent, status, message] : cases) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        stream.add("POST /v1/tasks/run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Byte by byte, so that the limit is met while the body arrives, not with the head.
        for (char c : wire) {
            stream.add(std::string(1, c));
        }
        if (silent) {
            stream.stay_silent_at_end();
        }
        serve_connection(stream, handler, 32);
        const std::string type = status == 408 ? "request_timeout" : "invalid_request_error";
        EXPECT_TRUE(stream.output.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << stream.output;
        EXPECT_EQ(answer_body(stream.output), make_error_response(status, message, type).body) << wire;
        EXPECT_EQ(handler.handle_calls, 0);
    }
}

TEST(HttpConnection, a_body_refused_from_its_first_bytes_is_read_no_further) {
    const std::string refused_start = "NOT A WAV" + std::string(kBodyStartCheckBytes - 9, 'x');
    const std::pair<std::string, std::string> framings[] = {
        {"Content-Length: 536870912", refused_start},
        {"Transfer-Encoding: chunked", "10000\r\n" + refused_start + "\r\n"},
    };
    for (const auto& [framing, first_piece] : framings) {
        RecordingHandler handler;
        handler.refuse_start = [](std::string_view start) { return start.starts_with("NOT A WAV"); };
        MemoryConnectionStream stream;
        stream.add("POST /v1/audio/transcriptions HTTP/1.1\r\n" + framing + "\r\n\r\n");
        for (std::size_t offset = 0; offset < first_piece.size(); offset += 8192) {
            stream.add(first_piece.substr(offset, 8192));
        }
        for (int i = 0; i < 100; ++i) {
            stream.add(std::string(8192, 'y'));
        }
        const uint64_t unread = serve_connection(stream, handler, 1u << 30);
        EXPECT_TRUE(stream.output.starts_with("HTTP/1.1 400 Bad Request\r\n")) << framing;
        EXPECT_EQ(answer_body(stream.output), client_error_body(400, "refused by its first bytes"));
        EXPECT_EQ(handler.handle_calls, 0);
        EXPECT_EQ(handler.start_checks, 1);
        EXPECT_LE(stream.receive_calls, 11) << framing;
        // What the client may still send, for the caller to discard: the rest of the announced length;
        // a chunked body sets no end.
        EXPECT_EQ(unread, framing.starts_with("Content") ? 536870912u - kBodyStartCheckBytes : kUnknownBodyBytes)
            << framing;
    }
}

TEST(HttpConnection, the_start_check_sees_the_first_bytes_once_whatever_the_chunk_sizes) {
    const std::string body(200000, 'b');
    const std::string framings[] = {
        std::string("Content-Length: 200000\r\n\r\n") + body,
        std::string("Transfer-Encoding: chunked\r\n\r\n") + chunked(body, {4096}),
        // One byte a chunk: a check that looked again at every chunk would examine the start 65536 times.
        std::string("Transfer-Encoding: chunked\r\n\r\n") + chunked_evenly(body, 1),
    };
    for (const std::string& framing : framings) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        stream.add("POST /v1/audio/transcriptions HTTP/1.1\r\n");
        for (std::size_t offset = 0; offset < framing.size(); offset += 8192) {
            stream.add(framing.substr(offset, 8192));
        }
        serve_connection(stream, handler, kDefaultMaxRequestBodyBytes);
        EXPECT_EQ(handler.seen.body, body);
        EXPECT_EQ(handler.start_checks, 1);
        EXPECT_EQ(handler.largest_start_seen, kBodyStartCheckBytes);
    }
    // A body shorter than the start is judged whole by the handler alone.
    RecordingHandler handler;
    MemoryConnectionStream stream;
    stream.add("POST /v1/audio/transcriptions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunked_evenly(std::string(1000, 'c'), 1));
    serve_connection(stream, handler, kDefaultMaxRequestBodyBytes);
    EXPECT_EQ(handler.start_checks, 0);
    EXPECT_EQ(handler.seen.body.size(), 1000u);
}

TEST(HttpConnection, an_answer_before_the_body_is_read_tells_how_much_the_client_may_still_send) {
    // {request, limit, unread}: what the listener discards after the answer.
    const std::tuple<std::string, uint64_t, uint64_t> cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", 100, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 100, 0},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 100, 0},
        {"POST /refused HTTP/1.1\r\nContent-Length: 50\r\n\r\n0123456789", 100, 40},
        {"POST /refused HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 100, kUnknownBodyBytes},
        // Over the limit: a client has to finish sending before it reads its 413.
        {"POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789", 100, 990},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nzzz", 100, kUnknownBodyBytes},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 100, kUnknownBodyBytes},
        {"POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 100, kUnknownBodyBytes},
    };
    for (const auto& [request, limit, unread] : cases) {
        RecordingHandler handler;
        handler.refuse_early = [](const HttpRequest& head) { return head.path == "/refused"; };
        MemoryConnectionStream stream(request);
        EXPECT_EQ(serve_connection(stream, handler, limit), unread) << request;
    }
    // A client too slow with its body is not waited for any longer.
    RecordingHandler handler;
    MemoryConnectionStream slow("POST /x HTTP/1.1\r\nContent-Length: 50\r\n\r\n0123");
    slow.stay_silent_at_end();
    EXPECT_EQ(serve_connection(slow, handler, 100), 0u);
}

TEST(HttpConnection, discarding_a_body_stops_at_its_bound_at_the_end_of_the_stream_or_at_silence) {
    MemoryConnectionStream bounded;
    for (int i = 0; i < 4; ++i) {
        bounded.add(std::string(10000, 'd'));
    }
    discard_request_body(bounded, 15000);
    char rest[65536];
    std::size_t left = 0;
    for (std::ptrdiff_t count; (count = bounded.receive(rest, sizeof(rest))) > 0;) {
        left += static_cast<std::size_t>(count);
    }
    EXPECT_GT(left, 0u) << "nothing is read past the bound's last receive";
    EXPECT_LE(left, 40000u - 15000u);

    MemoryConnectionStream closed(std::string(100, 'd'));
    discard_request_body(closed, kUnknownBodyBytes);
    EXPECT_EQ(closed.receive_calls, 2);

    MemoryConnectionStream silent(std::string(100, 'd'));
    silent.stay_silent_at_end();
    EXPECT_NO_THROW(discard_request_body(silent, kUnknownBodyBytes));
    EXPECT_EQ(silent.receive_calls, 1);
}

TEST(HttpConnection, a_head_may_fill_one_mebibyte_before_its_terminator) {
    std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    head.resize(kMaxHeadBytes, 'a');
    {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        stream.add(head);
        stream.add("\r\n\r\n");
        serve(stream, handler);
        EXPECT_EQ(handler.handle_calls, 1);
        EXPECT_EQ(handler.seen.headers.at("x-fill").size(), kMaxHeadBytes - 24);
    }
    {
        RecordingHandler handler;
        const std::string answer = serve(head + std::string(kReceiveBytes, 'a') + "\r\n\r\n", handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer.substr(0, 80);
        EXPECT_EQ(answer_body(answer), client_error_body(431, "HTTP headers exceed 1 MiB"));
    }
}

TEST(HttpConnection, only_the_live_path_with_exactly_one_chunked_coding_is_live) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/v1/audio/transcriptions/live", "Chunked", true},
        {"/v1/audio/transcriptions/live", " chunked ,", true},
        {"/v1/audio/transcriptions/live", "chunked, chunked", false},
        {"/v1/audio/transcriptions/live", "gzip, chunked", false},
        {"/v1/audio/transcriptions/live", nullptr, false},
        {"/v1/audio/transcriptions/live/", "chunked", false},
        {"/v1/audio/transcriptions", "chunked", false},
    };
    for (const auto& [path, coding, live] : cases) {
        HttpRequest request;
        request.path = path;
        if (coding != nullptr) {
            request.headers["transfer-encoding"] = coding;
        }
        EXPECT_EQ(is_live_transcription_request(request), live) << path << " " << (coding ? coding : "-");
    }
}

TEST(HttpConnection, a_live_body_is_decoded_while_the_handler_reads_it) {
    RecordingHandler handler;
    handler.limits.send_timeout_ms = 1234;
    std::string read_body;
    handler.respond = [&](const HttpRequest& request) {
        read_body.assign(std::istreambuf_iterator<char>(*request.body_stream), std::istreambuf_iterator<char>());
        return make_json_response("{}");
    };
    MemoryConnectionStream stream;
    stream.add(
        "GET /v1/audio/transcriptions/live?model=x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Length: 99\r\n\r\n5\r\nhel");
    stream.add("lo\r\n0\r\n\r\n");
    serve(stream, handler);
    EXPECT_EQ(read_body, "hello");
    EXPECT_EQ(handler.limits_calls, 1);
    EXPECT_EQ(handler.seen.body, "");
    EXPECT_EQ(stream.send_timeout_ms, 1234);

    RecordingHandler no_timeout;
    no_timeout.limits.send_timeout_ms = 0;
    MemoryConnectionStream quiet("POST /v1/audio/transcriptions/live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    serve(quiet, no_timeout);
    EXPECT_EQ(quiet.send_timeout_ms, 0);
}

TEST(HttpConnection, a_live_body_fault_that_the_handler_lets_through_is_a_500) {
    RecordingHandler handler;
    handler.respond = [](const HttpRequest& request) {
        std::string ignored(std::istreambuf_iterator<char>(*request.body_stream), {});
        return make_json_response("{}");
    };
    const std::string answer =
        serve("POST /v1/audio/transcriptions/live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", handler);
    EXPECT_EQ(answer_body(answer), server_error_body("chunked request body: invalid chunk size \"zz\""));
}

TEST(HttpConnection, handler_failures_are_answered_with_500_server_error) {
    RecordingHandler handler;
    handler.respond = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("unknown model id: x"); };
    const std::string answer = serve("GET / HTTP/1.1\r\n\r\n", handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(answer_body(answer), R"({"error":{"message":"unknown model id: x","type":"server_error"}})");
}

HttpResponse streamed(std::string content_type, std::function<void(HttpStreamWriter&)> body) {
    HttpResponse response;
    response.content_type = std::move(content_type);
    response.stream_body = std::move(body);
    return response;
}

TEST(HttpConnection, a_streamed_answer_sends_one_chunk_per_write_and_the_last_chunk) {
    RecordingHandler handler;
    handler.respond = [](const HttpRequest&) {
        return streamed("audio/pcm", [](HttpStreamWriter& writer) {
            writer.write(std::string(26, 'a'));
            writer.write("");
            writer.write(std::string(4096, 'b'));
        });
    };
    const std::string answer = serve("GET / HTTP/1.1\r\n\r\n", handler);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/pcm\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_EQ(answer_body(answer),
              "1a\r\n" + std::string(26, 'a') + "\r\n1000\r\n" + std::string(4096, 'b') + "\r\n0\r\n\r\n");
}

TEST(HttpConnection, a_streamed_answer_to_a_client_before_http_1_1_runs_unframed_to_the_end_of_the_connection) {
    RecordingHandler handler;
    handler.respond = [](const HttpRequest&) {
        return streamed("text/event-stream", [](HttpStreamWriter& writer) {
            writer.write("data: 1\n\n");
            writer.write("");
            writer.write("data: [DONE]\n\n");
        });
    };
    const std::string chunks = "9\r\ndata: 1\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
    const std::pair<const char*, bool> cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", false}, {"GET / HTTP/0.9\r\n\r\n", false}, {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/2.0\r\n\r\n", true},  {"GET /\r\n\r\n", true},           {"GET / http/1.0\r\n\r\n", true},
    };
    for (const auto& [request, chunked] : cases) {
        SCOPED_TRACE(request);
        const std::string answer = serve(request, handler);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));
        EXPECT_EQ(answer.find("Transfer-Encoding: chunked\r\n") != std::string::npos, chunked);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(answer_body(answer), chunked ? chunks : "data: 1\n\ndata: [DONE]\n\n");
    }

    // A failing event stream still ends with its error event.
    handler.respond = [](const HttpRequest&) {
        return streamed("text/event-stream", [](HttpStreamWriter&) -> void { throw std::runtime_error("failed"); });
    };
    EXPECT_EQ(answer_body(serve("GET / HTTP/1.0\r\n\r\n", handler)),
              "data: {\"type\":\"error\",\"error\":{\"message\":\"failed\"}}\n\n");
}

TEST(HttpConnection, a_failing_event_stream_ends_with_an_error_event_and_other_streams_end_incomplete) {
    const auto failing = [](std::string content_type) {
        return [content_type](const HttpRequest&) {
            return streamed(content_type, [](HttpStreamWriter& writer) {
                writer.write("data: 1\n\n");
                throw std::runtime_error("model \"x\" failed");
            });
        };
    };
    RecordingHandler events;
    events.respond = failing("text/event-stream; charset=utf-8");
    const std::string error_event = "data: {\"type\":\"error\",\"error\":{\"message\":\"model \\\"x\\\" failed\"}}\n\n";
    char size_line[16];
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", error_event.size());
    EXPECT_EQ(answer_body(serve("GET / HTTP/1.1\r\n\r\n", events)),
              "9\r\ndata: 1\n\n\r\n" + std::string(size_line) + error_event + "\r\n0\r\n\r\n");

    RecordingHandler audio;
    audio.respond = failing("audio/wav");
    for (const bool chunked : {true, false}) {
        MemoryConnectionStream stream(chunked ? "GET / HTTP/1.1\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n");
        ::testing::internal::CaptureStderr();
        serve(stream, audio);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "mellorin_server streaming response failed: model \"x\" failed\n");
        // No last chunk: the client reads a body cut short, not a whole one. Without chunks the body
        // runs to the end of the connection, which then is a reset rather than an orderly close.
        EXPECT_EQ(answer_body(stream.output), chunked ? "9\r\ndata: 1\n\n\r\n" : "data: 1\n\n");
        EXPECT_EQ(stream.was_reset, !chunked);
    }
}

TEST(HttpConnection, a_send_that_fails_mid_answer_ends_the_connection_with_nothing_more_sent) {
    // A client that hangs up, and one whose reading pauses past the send time-out and then resumes: a
    // second answer, or an error event after part of a chunk, would break the framing of what it reads.
    const std::pair<const char*, std::function<HttpResponse(const HttpRequest&)>> answers[] = {
        {"plain", [](const HttpRequest&) { return make_json_response(std::string(100000, 'x')); }},
        {"event stream", [](const HttpRequest&) {
             return streamed("text/event-stream", [](HttpStreamWriter& writer) {
                 for (int i = 0; i < 100; ++i) {
                     writer.write("data: " + std::string(100, 'x') + "\n\n");
                 }
             });
         }},
    };
    for (const auto& [name, respond] : answers) {
        for (const bool resumes : {false, true}) {
            SCOPED_TRACE(std::string(name) + (resumes ? ", the client reads again" : ", the client hangs up"));
            RecordingHandler handler;
            handler.respond = respond;
            MemoryConnectionStream stream("GET / HTTP/1.1\r\n\r\n");
            if (resumes) {
                stream.fail_one_send_after(1000);
            } else {
                stream.fail_sends_after(1000);
            }
            ::testing::internal::CaptureStderr();
            serve(stream, handler);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "mellorin_server answer cut short: socket send failed\n");
            EXPECT_EQ(stream.output.size(), 1000u) << "nothing after the failed send";
        }
    }
}

}  // namespace
}  // namespace quorvel::server
