#include "app/chunked_body_reader.h"

#include <gtest/gtest.h>

#include <istream>

#include "memory_connection_stream.h"

namespace quorvel::server {
namespace {

using testing::MemoryConnectionStream;

struct ReadOutcome {
    std::string body;
    std::string error;  // empty when the body ended normally
};

ReadOutcome read_all(MemoryConnectionStream& stream, std::string pending, const LiveIngestLimits& limits) {
    ChunkedSocketStreambuf buffer(stream, std::move(pending), limits);
    std::istream input(&buffer);
    input.exceptions(std::ios::badbit);
    ReadOutcome outcome;
    try {
        char piece[1000];
        while (input.read(piece, sizeof(piece)) || input.gcount() > 0) {
            outcome.body.append(piece, static_cast<std::size_t>(input.gcount()));
        }
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

ReadOutcome read_all(const std::string& wire, const LiveIngestLimits& limits = {}) {
    MemoryConnectionStream stream(wire);
    return read_all(stream, "", limits);
}

TEST(ChunkedBody, chunks_extensions_and_trailers_decode_to_the_body) {
    EXPECT_EQ(read_all("5\r\nhello\r\n0\r\n\r\n").body, "hello");
    const ReadOutcome extended = read_all("1a;name=value\r\n" + std::string(26, 'x') + "\r\n1A\r\n" +
                                          std::string(26, 'y') + "\r\n0\r\nx-a: 1\r\n\r\n");
    EXPECT_EQ(extended.error, "");
    EXPECT_EQ(extended.body, std::string(26, 'x') + std::string(26, 'y'));
    EXPECT_EQ(read_all(" 3 \r\nabc\r\n0;last\r\n\r\n").body, "abc");
    // A bare line feed ends a line, as a CR LF does: such a body is read at once, not waited on.
    for (const std::string wire : {"5\nhello\n0\n\n", "5\nhello\r\n0\r\n\r\n", "5\r\nhello\n0\nx-a: 1\n\n"}) {
        const ReadOutcome bare = read_all(wire);
        EXPECT_EQ(bare.error, "") << wire;
        EXPECT_EQ(bare.body, "hello") << wire;
    }
}

TEST(ChunkedBody, framing_faults_end_the_body_with_their_messages) {
    const std::pair<std::string, std::string> cases[] = {
        {"0x1a\r\n", "chunked request body: invalid chunk size \"0x1a\""},
        {"-1\r\n", "chunked request body: invalid chunk size \"-1\""},
        {"1 a\r\n", "chunked request body: invalid chunk size \"1 a\""},
        {"g\r\n", "chunked request body: invalid chunk size \"g\""},
        {"   \r\n", "chunked request body: empty chunk size"},
        {";ext\r\n", "chunked request body: empty chunk size"},
        {"5\r\nhelloXY0\r\n\r\n", "chunked request body: chunk data not terminated by CRLF"},
        {"5\r\nhel", "chunked request body: connection closed mid-chunk"},
        {"5\r\nhello\r\n", "chunked request body: connection closed before the terminating chunk"},
        {"", "chunked request body: connection closed before the terminating chunk"},
        {"0\r\nx-a: 1\r\n", "chunked request body: connection closed inside the trailer"},
        {"5\nhello", "chunked request body: connection closed mid-chunk"},
        {"5\nhelloX\n", "chunked request body: chunk data not terminated by CRLF"},
        {"5\r\nhello\rX", "chunked request body: chunk data not terminated by CRLF"},
        {std::string(8193, 'a'), "chunked request body: oversized chunk header"},
        {std::string(8193, '1') + "\r\n", "chunked request body: oversized chunk header"},
        {"0\r\nx: " + std::string(4094, 'a') + "\r\ny: " + std::string(4094, 'b') + "\r\n\r\n",
         "chunked request body: trailer section too large"},
    };
    for (const auto& [wire, message] : cases) {
        EXPECT_EQ(read_all(wire).error, message) << wire.substr(0, 40);
    }
    // 4096 + 4096 trailer bytes are allowed; 8193 are not.
    EXPECT_EQ(read_all("0\r\nx: " + std::string(4093, 'a') + "\r\ny: " + std::string(4093, 'b') + "\r\n\r\n").error,
              "");
}

TEST(ChunkedBody, chunk_size_is_capped_without_overflow) {
    LiveIngestLimits default_cap;
    default_cap.max_chunk_bytes = 0;
    default_cap.max_body_bytes = 0;
    const std::string full(8388608, 'z');
    EXPECT_EQ(read_all("800000\r\n" + full + "\r\n0\r\n\r\n", default_cap).body.size(), 8388608u);
    EXPECT_EQ(read_all("0000800000\r\n" + full + "\r\n0\r\n\r\n", default_cap).error, "");
    for (const char* size : {"800001", "ffffffffffffffffffff", "10000000000000000"}) {
        EXPECT_EQ(read_all(std::string(size) + "\r\n", default_cap).error,
                  "chunked request body: chunk size exceeds the maximum")
            << size;
    }
    LiveIngestLimits small;
    small.max_chunk_bytes = 16;
    EXPECT_EQ(read_all("10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n", small).error, "");
    EXPECT_EQ(read_all("11\r\n", small).error, "chunked request body: chunk size exceeds the maximum");
}

TEST(ChunkedBody, a_large_chunk_is_handed_out_in_windows) {
    MemoryConnectionStream stream("30d40\r\n" + std::string(200000, 'w') + "\r\n0\r\n\r\n");
    ChunkedSocketStreambuf buffer(stream, "", LiveIngestLimits{});
    std::vector<std::streamsize> windows;
    while (buffer.sgetc() != std::char_traits<char>::eof()) {
        windows.push_back(buffer.in_avail());
        std::vector<char> sink(static_cast<std::size_t>(windows.back()));
        buffer.sgetn(sink.data(), windows.back());
    }
    EXPECT_EQ(windows, (std::vector<std::streamsize>{65536, 65536, 65536, 3392}));
    const int calls = stream.receive_calls;
    EXPECT_EQ(buffer.sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(stream.receive_calls, calls);  // after the end, the socket is not touched again
}

TEST(ChunkedBody, received_bytes_count_framing_and_the_bytes_that_came_with_the_head) {
    LiveIngestLimits limits;
    limits.max_body_bytes = 1000;
    // 5 + 988 + 2 + 5 = 1000 bytes, framing included.
    const std::string exact = "3dc\r\n" + std::string(988, 'a') + "\r\n0\r\n\r\n";
    ASSERT_EQ(exact.size(), 1000u);
    EXPECT_EQ(read_all(exact, limits).error, "");
    const std::string over = "3dd\r\n" + std::string(989, 'a') + "\r\n0\r\n\r\n";
    EXPECT_EQ(read_all(over, limits).error, "live request body exceeded its maximum size");

    MemoryConnectionStream stream("");
    EXPECT_EQ(read_all(stream, over, limits).error, "live request body exceeded its maximum size");
}

TEST(ChunkedBody, a_silent_client_stalls_and_a_slow_one_meets_the_total_deadline) {
    LiveIngestLimits idle;
    idle.idle_timeout_ms = 1000;
    MemoryConnectionStream silent("5\r\nhel");
    silent.stay_silent_at_end();
    EXPECT_EQ(read_all(silent, "", idle).error, "live request body stalled: no data within the idle timeout");

    LiveIngestLimits total;
    total.total_timeout_ms = 50;
    MemoryConnectionStream slow;
    slow.add("5\r\nhello\r\n");
    slow.add("5\r\nworld\r\n0\r\n\r\n", 80);  // data keeps arriving, but too late
    EXPECT_EQ(read_all(slow, "", total).error, "live request body exceeded its total deadline");
}

}  // namespace
}  // namespace quorvel::server
