// The decoder of a live request's chunked body (HTTP/1.1 chunked transfer coding), read straight from
// the connection while the handler consumes it, so that a recording of any length is never held
// whole. It enforces the request's live-ingest limits: a bound on each wait for data, a total
// deadline counted from construction, a cap on the bytes received (framing included) and a cap on one
// chunk's size. Memory is one chunk plus the unconsumed received bytes.
//
// Every fault throws std::runtime_error from the reading stream operation: framing faults begin
// "chunked request body: ", limit faults "live request body ". Wrap the buffer in a std::istream
// whose exception mask is badbit so the reader gets these exceptions unchanged; after a fault the
// stream stays bad. Used by one connection thread only; the ConnectionStream must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "app/connection_stream.h"
#include "app/live_ingest_limits.h"

namespace quorvel::server {

class ChunkedSocketStreambuf : public std::streambuf {
public:
    // `pending` holds the bytes that arrived together with the request head; they count as received.
    ChunkedSocketStreambuf(ConnectionStream& stream, std::string pending, const LiveIngestLimits& limits);
    ~ChunkedSocketStreambuf() override;

    ChunkedSocketStreambuf(const ChunkedSocketStreambuf&) = delete;
    ChunkedSocketStreambuf& operator=(const ChunkedSocketStreambuf&) = delete;

protected:
    int_type underflow() override;

private:
    bool read_chunk_header(std::string& line);
    bool wait_for_body_data();
    void check_total_deadline() const;
    int64_t elapsed_ms() const;
    uint64_t parse_chunk_size(const std::string& line) const;
    int_type expose_window();
    void read_trailer();

    ConnectionStream& stream_;
    std::string pending_;
    std::size_t read_pos_ = 0;
    std::vector<char> chunk_;
    std::size_t delivered_ = 0;
    LiveIngestLimits limits_;
    std::chrono::steady_clock::time_point start_;
    uint64_t received_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel::server
