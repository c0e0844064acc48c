// The server's one decoder of chunked request bodies (HTTP/1.1 chunked transfer coding), read straight
// from the connection while the reader consumes it, so that a body is never held whole by the decoder.
// A live transcription body is decoded while the handler runs; an ordinary request's chunked body is
// decoded the same way by the connection before the handler runs (request_body_reader.h). Memory is
// one chunk (at most the chunk cap) plus the unconsumed received bytes.
//
// The decoder owns the framing; where the bytes come from, and the time and size limits they arrive
// under, belong to a ChunkedBodySource. The live source enforces the request's live-ingest limits: a
// bound on each wait for data, a total deadline counted from construction, a cap on the bytes
// received (framing included).
//
// Every fault throws from the reading stream operation: framing faults are std::runtime_error beginning
// "chunked request body: ", limit faults are the source's (the live source's begin "live request
// body "). Wrap the buffer in a std::istream whose exception mask is badbit so the reader gets these
// exceptions unchanged; after a fault the stream stays bad. Used by one connection thread only; the
// ConnectionStream and any borrowed source must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "app/connection_stream.h"
#include "app/live_ingest_limits.h"

namespace quorvel::server {

// The bytes under a chunked body and the limits they arrive under.
class ChunkedBodySource {
public:
    virtual ~ChunkedBodySource() = default;
    // Receives the client's next bytes and appends them to `pending`; false when the client has closed
    // the connection (or it failed). Throws when a wait or the size breaks a limit.
    virtual bool receive(std::string& pending) = 0;
    // Throws when more bytes have been received than the body may take.
    virtual void check_size() const = 0;
    // Throws when the body's time is up, even with bytes at hand: called before each chunk-size line
    // and each window handed to the reader.
    virtual void check_deadline() const = 0;
};

class ChunkedSocketStreambuf : public std::streambuf {
public:
    // A live body under `limits`. `pending` holds the bytes that arrived together with the request head;
    // they count as received. The total deadline starts here.
    ChunkedSocketStreambuf(ConnectionStream& stream, std::string pending, const LiveIngestLimits& limits);
    // A body whose bytes come from `source` (borrowed), after the `pending` bytes already received;
    // chunks above `max_chunk_bytes` (0: kDefaultMaxChunkBytes) are refused.
    ChunkedSocketStreambuf(std::string pending, ChunkedBodySource& source, uint64_t max_chunk_bytes);
    ~ChunkedSocketStreambuf() override;

    ChunkedSocketStreambuf(const ChunkedSocketStreambuf&) = delete;
    ChunkedSocketStreambuf& operator=(const ChunkedSocketStreambuf&) = delete;

    // Whether the terminating chunk and the trailer have been read: nothing of the body is left unread.
    bool finished() const { return finished_; }

protected:
    int_type underflow() override;

private:
    bool read_chunk_header(std::string& line);
    void receive_at_least(std::size_t count);
    uint64_t parse_chunk_size(const std::string& line) const;
    int_type expose_window();
    void read_trailer();

    std::unique_ptr<ChunkedBodySource> owned_source_;  // the live source; empty when borrowed
    ChunkedBodySource& source_;
    std::string pending_;
    std::size_t read_pos_ = 0;
    std::vector<char> chunk_;
    std::size_t delivered_ = 0;
    uint64_t max_chunk_bytes_;
    bool finished_ = false;
};

}  // namespace quorvel::server
