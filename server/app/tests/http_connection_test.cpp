#include "app/http_connection.h"

#include <gtest/gtest.h>

#include <iterator>

#include "app/http_request_reader.h"
#include "app/http_response.h"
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

    std::function<HttpResponse(const HttpRequest&)> respond;
    std::function<bool(const HttpRequest&)> refuse_early;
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
    const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    for (std::size_t piece : {1u, 2u, 3u, 5u}) {
        RecordingHandler handler;
        MemoryConnectionStream stream;
        for (std::size_t offset = 0; offset < request.size(); offset += piece) {
            stream.add(request.substr(offset, piece));
        }
        serve(stream, handler);
        EXPECT_EQ(handler.seen.body, "abc") << piece;
        EXPECT_EQ(handler.seen.headers.at("content-length"), "3") << piece;
    }
}

TEST(HttpConnection, malformed_heads_get_a_500_with_their_message) {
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
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << input;
        EXPECT_EQ(answer_body(answer), server_error_body(message)) << input;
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
    RecordingHandler handler;
    serve(
        "POST /x HTTP/1.1\r\ncontent-type: a\r\nContent-Type:  b \t\r\nno colon here\r\n"
        "Transfer-Encoding: chunked\r\nTRANSFER-ENCODING: chunked\r\nContent-Length: 3\r\n"
        "Content-Length: 2\r\n\r\nabc",
        handler);
    EXPECT_EQ(handler.seen.headers.at("content-type"), "b");
    EXPECT_EQ(handler.seen.headers.at("transfer-encoding"), "chunked, chunked");
    EXPECT_EQ(handler.seen.headers.size(), 3u);
    EXPECT_EQ(handler.seen.body, "ab");
}

TEST(HttpConnection, content_length_must_be_plain_decimal_digits) {
    for (const char* value : {"12abc", "-1", "+5", "", "1 2", "1.5", "18446744073709551616"}) {
        RecordingHandler handler;
        const std::string answer =
            serve(std::string("POST /x HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n0123456789ab", handler);
        EXPECT_EQ(answer_body(answer), server_error_body("invalid Content-Length header")) << value;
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

    const std::string answer = serve("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", handler);
    EXPECT_EQ(answer_body(answer), server_error_body("socket receive failed while reading HTTP body"));
}

TEST(HttpConnection, a_body_over_the_limit_is_refused_before_it_is_read) {
    RecordingHandler handler;
    MemoryConnectionStream stream;
    stream.add("POST /x HTTP/1.1\r\nContent-Length: 2147483649\r\n\r\n");
    stream.add("body bytes that must never be received");
    const std::string answer = serve(stream, handler);
    EXPECT_EQ(answer_body(answer), server_error_body("request body exceeds the maximum of 2147483648 bytes"));
    EXPECT_EQ(stream.receive_calls, 1);

    RecordingHandler at_limit;
    serve("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", at_limit, 4);
    EXPECT_EQ(at_limit.seen.body, "body");
    const std::string zero_limit = serve("POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nb", at_limit, 0);
    EXPECT_EQ(answer_body(zero_limit), server_error_body("request body exceeds the maximum of 0 bytes"));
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
        EXPECT_EQ(answer_body(answer), server_error_body("HTTP headers exceed 1 MiB"));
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

TEST(HttpConnection, a_failing_event_stream_ends_with_an_error_event_and_other_streams_only_log) {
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
    ::testing::internal::CaptureStderr();
    const std::string answer = serve("GET / HTTP/1.1\r\n\r\n", audio);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mellorin_server streaming response failed: model \"x\" failed\n");
    EXPECT_EQ(answer_body(answer), "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
}

TEST(HttpConnection, a_client_that_hangs_up_mid_answer_only_costs_a_log_line) {
    RecordingHandler handler;
    handler.respond = [](const HttpRequest&) { return make_json_response(std::string(100000, 'x')); };
    MemoryConnectionStream stream("GET / HTTP/1.1\r\n\r\n");
    stream.fail_sends_after(1000);
    ::testing::internal::CaptureStderr();
    serve(stream, handler);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mellorin_server failed to send error response: socket send failed\n");
}

}  // namespace
}  // namespace quorvel::server
