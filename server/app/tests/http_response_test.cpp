/*
 * Checks, without any socket, the text that answers are turned into and the values read from query
 * strings. Responses are built, serialized and compared byte for byte, both as whole answers and
 * as stream heads. The query tests pin down duplicates, missing values, malformed numbers and
 * range ends.
 */
#include "app/http_response.h"

#include <gtest/gtest.h>

#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::testing::thrown_message;

TEST(HttpResponse, error_answers_are_escaped_json_with_the_status_line_of_their_status) {
    const HttpResponse response = make_error_response(500, "invalid Content-Length header", "server_error");
    EXPECT_EQ(response.body, R"({"error":{"message":"invalid Content-Length header","type":"server_error"}})");
    EXPECT_TRUE(serialize_response(response).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));

    const HttpResponse escaped = make_error_response(400, "a \"b\" \\ c\nd\x01", "t");
    EXPECT_EQ(escaped.body, R"({"error":{"message":"a \"b\" \\ c\nd\u0001","type":"t"}})");
}

TEST(HttpResponse, plain_answers_have_a_fixed_head_and_a_content_length) {
    // An empty body still gets its Content-Length of 0, and extra headers follow the fixed ones.
    HttpResponse response = make_json_response("", 204);
    response.headers["X-Extra"] = "1";
    EXPECT_EQ(serialize_response(response),
              "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
              "Connection: close\r\nX-Extra: 1\r\n\r\n");
    // The same response as a stream: chunked encoding replaces the length, which is not known when
    // the head is sent.
    response.status = 200;
    response.content_type = "text/event-stream";
    EXPECT_EQ(serialize_stream_head(response),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\nX-Extra: 1\r\n\r\n");
}

TEST(HttpResponse, reason_phrases_cover_the_statuses_in_use) {
    // The last two entries show the fallback: a status without its own phrase gives "Error".
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {409, "Error"},
        {201, "Error"},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
    }
}

TEST(QueryParameter, the_first_item_with_the_name_gives_its_raw_value) {
    // Values stay undecoded, the first of two equal names wins, and an item splits at its first
    // equals sign, so eq gives "a=b".
    const std::string query = "a=1&model=x%20y&model=z&eq=a=b&flag";
    EXPECT_EQ(query_parameter(query, "model"), "x%20y");
    EXPECT_EQ(query_parameter(query, "eq"), "a=b");
    // "b" occurs only inside a value and does not match. A missing name and a bare flag both give
    // an empty string, so callers cannot tell them apart.
    EXPECT_EQ(query_parameter(query, "b"), "");
    EXPECT_EQ(query_parameter(query, "flag"), "");
    EXPECT_EQ(query_parameter("model", "model"), "");
    EXPECT_EQ(query_parameter("", "model"), "");
    EXPECT_EQ(query_parameter("Model=x", "model"), "");
}

TEST(QueryParameter, integer_parameters_are_whole_numbers_within_their_range) {
    HttpRequest request;
    const auto channels = [&](const std::string& query) {
        request.query = query;
        return query_int_parameter(request, "channels", 1, 1, 16);
    };
    // Absent and empty values both give the default of 1.
    EXPECT_EQ(channels(""), 1);
    EXPECT_EQ(channels("channels="), 1);
    EXPECT_EQ(channels("channels=2"), 2);
    EXPECT_EQ(channels("channels=+2"), 2);
    EXPECT_EQ(channels("channels=16"), 16);
    // Trailing text, an undecoded space, a lone sign and a number too large to hold all get the
    // same message.
    for (const char* bad : {"channels=2x", "channels=%202", "channels=-", "channels=99999999999999999999"}) {
        EXPECT_EQ(thrown_message([&] { channels(bad); }), "live transcription channels must be an integer") << bad;
    }
    // -3 parses as an integer, so it fails on the range instead. Both ends are allowed: 16 passes
    // above and 17 does not.
    for (const char* outside : {"channels=0", "channels=17", "channels=-3"}) {
        EXPECT_EQ(thrown_message([&] { channels(outside); }), "live transcription channels must be between 1 and 16")
            << outside;
    }
}

}  // namespace
}  // namespace quorvel::server
