// Chunked body decoding. The chunk-size reader tests the running value before every digit, so that no
// size line can overflow or announce more than the chunk cap; lines, trailers and unconsumed input are
// all bounded, so a misbehaving client can make the server hold at most one chunk plus a few pages.
#include "app/chunked_body_reader.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/hex_digit.h"
#include "app/http_limits.h"

namespace quorvel::server {
namespace {

// Turns the chunked framing in pending_ into a plain byte stream, pulled by the reader. underflow
// hands out what is left of the current chunk window by window, and only then parses the next size
// line and copies that chunk out of pending_. read_pos_ marks how far pending_ is consumed; when
// the unread rest is too short, the source appends more. The source also holds the clock and the
// byte count, so limit faults come from it and framing faults from the buffer.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text made only of spaces gives an empty string, which parse_chunk_size then refuses.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// A live body's bytes, straight from the socket under the request's live-ingest limits. The clock is
// read only when a total deadline is set.
class LiveBodySource : public ChunkedBodySource {
public:
    LiveBodySource(ConnectionStream& stream, const LiveIngestLimits& limits, uint64_t received)
        : stream_(stream), limits_(limits), start_(std::chrono::steady_clock::now()), received_(received) {}

    bool receive(std::string& pending) override {
        // A negative wait means no bound: with neither timeout set, the wait below is skipped and
        // receive itself blocks.
        int wait_ms = -1;
        if (limits_.total_timeout_ms > 0) {
            if (elapsed_ms() >= limits_.total_timeout_ms) {
                fail("live request body exceeded its total deadline");
            }
            // The clock is read again here, so the deadline may have passed since the test above.
            // A remainder below 1 must not become the wait, since a negative one would wait
            // without bound.
            const int64_t remaining_ms = limits_.total_timeout_ms - elapsed_ms();
            if (remaining_ms <= 0) {
                check_deadline();
                fail("live request body stalled: no data within the idle timeout");
            }
            // The shorter bound wins: with a total of 10000 ms, 8000 ms gone and an idle timeout
            // of 5000 ms, the wait is 2000 ms.
            wait_ms = limits_.idle_timeout_ms > 0 && limits_.idle_timeout_ms < remaining_ms
                          ? limits_.idle_timeout_ms
                          : static_cast<int>(remaining_ms);
        } else if (limits_.idle_timeout_ms > 0) {
            wait_ms = limits_.idle_timeout_ms;
        }
        if (wait_ms >= 0 && stream_.wait_readable(wait_ms) != WaitResult::ready) {
            // The wait may have been cut to the remaining total time, so the deadline is tested
            // first and the stall message is left for a true idle timeout.
            check_deadline();
            fail("live request body stalled: no data within the idle timeout");
        }

        char buffer[kReceiveBytes];
        const std::ptrdiff_t count = stream_.receive(buffer, sizeof(buffer));
        // Data that arrives once the deadline has passed is refused, not delivered late.
        if (limits_.total_timeout_ms > 0 && elapsed_ms() >= limits_.total_timeout_ms) {
            fail("live request body exceeded its total deadline");
        }
        if (count <= 0) {
            return false;
        }
        // Counted and tested before the append, so bytes that break the size limit never reach
        // pending. A body of exactly max_body_bytes passes.
        received_ += static_cast<uint64_t>(count);
        check_size();
        pending.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    void check_size() const override {
        if (limits_.max_body_bytes != 0 && received_ > limits_.max_body_bytes) {
            fail("live request body exceeded its maximum size");
        }
    }

    void check_deadline() const override {
        if (limits_.total_timeout_ms > 0 && elapsed_ms() >= limits_.total_timeout_ms) {
            fail("live request body exceeded its total deadline");
        }
    }

private:
    int64_t elapsed_ms() const {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    }

    ConnectionStream& stream_;
    LiveIngestLimits limits_;
    std::chrono::steady_clock::time_point start_;
    uint64_t received_;
};

}  // namespace

// Members are initialized in the order the class declares them: owned_source_ comes first, so
// pending.size() is read before pending is moved from, and source_ can refer to the object just
// made.
ChunkedSocketStreambuf::ChunkedSocketStreambuf(ConnectionStream& stream, std::string pending,
                                               const LiveIngestLimits& limits)
    : owned_source_(std::make_unique<LiveBodySource>(stream, limits, pending.size())),
      source_(*owned_source_),
      pending_(std::move(pending)),
      max_chunk_bytes_(limits.max_chunk_bytes) {}

ChunkedSocketStreambuf::ChunkedSocketStreambuf(std::string pending, ChunkedBodySource& source, uint64_t max_chunk_bytes)
    : source_(source), pending_(std::move(pending)), max_chunk_bytes_(max_chunk_bytes) {}

ChunkedSocketStreambuf::~ChunkedSocketStreambuf() = default;

ChunkedSocketStreambuf::int_type ChunkedSocketStreambuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    // Bytes that came with the request head were counted but never went through receive, so their
    // size is tested here before any is handed out.
    source_.check_size();
    if (delivered_ < chunk_.size()) {
        return expose_window();
    }
    if (finished_) {
        return traits_type::eof();
    }
    source_.check_deadline();
    std::string line;
    if (!read_chunk_header(line)) {
        fail("chunked request body: connection closed before the terminating chunk");
    }
    const uint64_t size = parse_chunk_size(line);
    if (size == 0) {
        finished_ = true;
        read_trailer();
        return traits_type::eof();
    }
    // The data ends with CRLF, or with a bare LF, which is taken as a line end everywhere in the framing.
    receive_at_least(size + 1);
    std::size_t terminator = 1;
    // For "5\r\nhello\r\n" read_pos_ stands at the h and the byte 5 further on is CR, so 7 bytes
    // are needed and the terminator is 2 long. With a bare LF, 6 are enough.
    if (pending_[read_pos_ + size] == '\r') {
        receive_at_least(size + 2);
        terminator = 2;
    }
    // Taken only after the last receive, because an append can move the buffer of pending_.
    const char* data = pending_.data() + read_pos_;
    if (data[size + terminator - 1] != '\n') {
        fail("chunked request body: chunk data not terminated by CRLF");
    }
    // The reader's window points into this copy, so pending_ can grow or be compacted while the
    // window is in use.
    chunk_.assign(data, data + size);
    read_pos_ += size + terminator;
    delivered_ = 0;
    // Erasing shifts the remaining bytes, so it waits until enough have been consumed instead of
    // running for every chunk.
    if (read_pos_ > kPendingCompactBytes) {
        pending_.erase(0, read_pos_);
        read_pos_ = 0;
    }
    return expose_window();
}

// Needs delivered_ below the chunk's size, as it returns the window's first byte. delivered_
// counts bytes exposed, not bytes read; underflow comes back here only when the window is used up.
ChunkedSocketStreambuf::int_type ChunkedSocketStreambuf::expose_window() {
    source_.check_deadline();
    const std::size_t window = std::min(chunk_.size() - delivered_, kChunkWindowBytes);
    char* begin = chunk_.data() + delivered_;
    setg(begin, begin, begin + window);
    delivered_ += window;
    return traits_type::to_int_type(*begin);
}

// Whatever follows a semicolon is ignored: "1a;x=y" is read as "1a", which gives 1 * 16 + 10 = 26.
uint64_t ChunkedSocketStreambuf::parse_chunk_size(const std::string& line) const {
    const std::string text = trim(std::string_view(line).substr(0, line.find(';')));
    if (text.empty()) {
        fail("chunked request body: empty chunk size");
    }
    const uint64_t limit = max_chunk_bytes_ == 0 ? kDefaultMaxChunkBytes : max_chunk_bytes_;
    uint64_t size = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0) {
            fail("chunked request body: invalid chunk size \"" + text + "\"");
        }
        // The first test keeps 16 * size within the limit, so the subtraction cannot wrap. With a
        // limit of 100, "64" passes (100 - 96 = 4), while "65" is refused.
        if (size > limit / 16 || limit - 16 * size < static_cast<uint64_t>(digit)) {
            fail("chunked request body: chunk size exceeds the maximum");
        }
        size = size * 16 + static_cast<uint64_t>(digit);
    }
    return size;
}

// Trailer lines are read and dropped until an empty one. In "0\r\n\r\n" the size line is already
// consumed, so the first line read here is empty and ends the body.
void ChunkedSocketStreambuf::read_trailer() {
    std::size_t trailer_bytes = 0;
    std::string line;
    for (;;) {
        if (!read_chunk_header(line)) {
            fail("chunked request body: connection closed inside the trailer");
        }
        if (line.empty()) {
            return;
        }
        trailer_bytes += line.size();
        if (trailer_bytes > kMaxTrailerBytes) {
            fail("chunked request body: trailer section too large");
        }
    }
}

// Counts unread bytes only. One receive may bring less than asked, so it repeats until enough are
// there.
void ChunkedSocketStreambuf::receive_at_least(std::size_t count) {
    while (pending_.size() - read_pos_ < count) {
        if (!source_.receive(pending_)) {
            fail("chunked request body: connection closed mid-chunk");
        }
    }
}

// Also reads trailer lines. Returns false when the source ends before a line feed; the line comes
// back without its line end.
bool ChunkedSocketStreambuf::read_chunk_header(std::string& line) {
    // Only bytes not searched before can hold the line end, so a line arriving a byte at a time costs
    // its length once, not its length squared.
    std::size_t searched = read_pos_;
    for (;;) {
        const std::size_t end = pending_.find('\n', searched);
        if (end != std::string::npos) {
            // A line ends at LF; a CR before it belongs to the line end (RFC 9112 section 2.2).
            const std::size_t length = end - read_pos_ - (end > read_pos_ && pending_[end - 1] == '\r' ? 1 : 0);
            if (length > kMaxChunkLineBytes) {
                fail("chunked request body: oversized chunk header");
            }
            line.assign(pending_, read_pos_, length);
            read_pos_ = end + 1;
            return true;
        }
        searched = pending_.size();
        // A CR at the end may be half of the line end, so it is not counted yet; otherwise a line
        // of the longest allowed length would be refused when its LF arrives separately. Consumed
        // input ends in LF, so that CR is always unread and the subtraction cannot wrap.
        const std::size_t unfinished = pending_.size() - read_pos_ - (pending_.ends_with('\r') ? 1 : 0);
        if (unfinished > kMaxChunkLineBytes) {
            fail("chunked request body: oversized chunk header");
        }
        if (!source_.receive(pending_)) {
            return false;
        }
    }
}

}  // namespace quorvel::server
