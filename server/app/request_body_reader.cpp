// Ordinary bodies. Both framings share one receive step under one deadline, and a chunked body goes
// through the same decoder as a live one, with a source that applies the ordinary body's limits.
#include "app/request_body_reader.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "app/chunked_body_reader.h"
#include "app/http_limits.h"
#include "app/http_request_reader.h"

namespace quorvel::server {
namespace {

using Clock = std::chrono::steady_clock;

HttpRequestError body_too_large(uint64_t max_request_body_bytes) {
    return HttpRequestError(413,
                            "request body exceeds the maximum of " + std::to_string(max_request_body_bytes) + " bytes");
}

// The deadline of one body, counted from construction: see request_body_reader.h.
class BodyDeadline {
public:
    // The longest wait for more bytes with `received` so far; throws when the allowance is spent.
    int next_wait_ms(uint64_t received) const {
        const auto left = allowance(received) - (Clock::now() - start_);
        if (left <= Clock::duration::zero()) {
            throw_too_slow();
        }
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<int64_t>(left_ms, kRequestBodyIdleTimeoutMs));
    }

    // After a wait that ended without bytes.
    [[noreturn]] void throw_timed_out(uint64_t received) const {
        check(received);
        throw RequestTimeoutError("HTTP request body stalled for " + std::to_string(kRequestBodyIdleTimeoutMs) + " ms",
                                  true);
    }

    void check(uint64_t received) const {
        if (Clock::now() - start_ >= allowance(received)) {
            throw_too_slow();
        }
    }

private:
    static Clock::duration allowance(uint64_t received) {
        // Split so that no byte count can overflow the product; capped at decades, far beyond any body
        // the limit admits, so that the clock's nanoseconds cannot overflow either.
        constexpr uint64_t kMaxAllowanceMs = uint64_t{1} << 40;
        const uint64_t ms = received / kMinRequestBodyBytesPerSecond * 1000 +
                            received % kMinRequestBodyBytesPerSecond * 1000 / kMinRequestBodyBytesPerSecond;
        return std::chrono::milliseconds(kRequestBodyGraceMs) +
               std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxAllowanceMs)));
    }

    [[noreturn]] static void throw_too_slow() {
        throw RequestTimeoutError(
            "HTTP request body arrives too slowly: under " + std::to_string(kMinRequestBodyBytesPerSecond) +
                " bytes per second after the first " + std::to_string(kRequestBodyGraceMs) + " ms",
            true);
    }

    Clock::time_point start_ = Clock::now();
};

// Receives the next body bytes within the deadline: the count, or 0 or less when the client has closed
// or the connection failed.
std::ptrdiff_t receive_body_bytes(ConnectionStream& stream, const BodyDeadline& deadline, uint64_t received,
                                  char* buffer, std::size_t size) {
    if (stream.wait_readable(deadline.next_wait_ms(received)) == WaitResult::timed_out) {
        deadline.throw_timed_out(received);
    }
    return stream.receive(buffer, size);
}

// An ordinary chunked body's bytes: the body deadline, and the body limit counted over everything
// received, chunk framing included.
class RequestBodySource : public ChunkedBodySource {
public:
    RequestBodySource(ConnectionStream& stream, uint64_t received, uint64_t max_request_body_bytes)
        : stream_(stream), received_(received), max_bytes_(max_request_body_bytes) {}

    bool receive(std::string& pending) override {
        char buffer[kReceiveBytes];
        const std::ptrdiff_t count = receive_body_bytes(stream_, deadline_, received_, buffer, sizeof(buffer));
        if (count <= 0) {
            return false;
        }
        received_ += static_cast<uint64_t>(count);
        check_size();
        pending.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    void check_size() const override {
        if (received_ > max_bytes_) {
            throw body_too_large(max_bytes_);
        }
    }

    void check_deadline() const override { deadline_.check(received_); }

private:
    ConnectionStream& stream_;
    BodyDeadline deadline_;
    uint64_t received_;
    uint64_t max_bytes_;
};

// Shows the body's first kBodyStartCheckBytes to the handler's check once, when they have all arrived:
// the check then costs one pass over them, however small the pieces the body arrives in.
class BodyStartLook {
public:
    explicit BodyStartLook(const BodyStartCheck& check) : check_(check), done_(!check) {}

    std::optional<HttpResponse> look(std::string_view body) {
        if (done_ || body.size() < kBodyStartCheckBytes) {
            return std::nullopt;
        }
        done_ = true;
        return check_(body.substr(0, kBodyStartCheckBytes));
    }

private:
    const BodyStartCheck& check_;
    bool done_;
};

BodyReadOutcome read_length_body(ConnectionStream& stream, HttpRequest& request, uint64_t length,
                                 std::string after_head, uint64_t max_request_body_bytes,
                                 const BodyStartCheck& check_start) {
    if (length > max_request_body_bytes) {
        throw body_too_large(max_request_body_bytes);
    }
    const BodyDeadline deadline;
    uint64_t received = after_head.size();
    // The body grows with the bytes that really arrive, never with what the header announces.
    std::string body = std::move(after_head);
    if (body.size() > length) {
        body.resize(static_cast<std::size_t>(length));
    }
    BodyStartLook start(check_start);
    if (std::optional<HttpResponse> answer = start.look(body)) {
        return {std::move(answer), length - body.size()};
    }
    char chunk[kReceiveBytes];
    while (body.size() < length) {
        const std::ptrdiff_t count = receive_body_bytes(stream, deadline, received, chunk, sizeof(chunk));
        if (count <= 0) {
            throw HttpRequestError(400, "socket receive failed while reading HTTP body");
        }
        received += static_cast<uint64_t>(count);
        body.append(chunk, static_cast<std::size_t>(std::min<uint64_t>(count, length - body.size())));
        if (std::optional<HttpResponse> answer = start.look(body)) {
            return {std::move(answer), length - body.size()};
        }
    }
    request.body = std::move(body);
    return {};
}

BodyReadOutcome read_chunked_body(ConnectionStream& stream, HttpRequest& request, std::string after_head,
                                  uint64_t max_request_body_bytes, const BodyStartCheck& check_start) {
    RequestBodySource source(stream, after_head.size(), max_request_body_bytes);
    ChunkedSocketStreambuf decoder(std::move(after_head), source, kDefaultMaxChunkBytes);
    BodyStartLook start(check_start);
    std::string body;
    try {
        // Each window of the decoder is copied once, straight into the body.
        while (decoder.sgetc() != std::char_traits<char>::eof()) {
            const auto window = static_cast<std::size_t>(decoder.in_avail());
            const std::size_t offset = body.size();
            body.resize(offset + window);
            decoder.sgetn(body.data() + offset, static_cast<std::streamsize>(window));
            if (std::optional<HttpResponse> answer = start.look(body)) {
                return {std::move(answer), kUnknownBodyBytes};
            }
        }
    } catch (const RequestTimeoutError&) {
        throw;
    } catch (const HttpRequestError&) {
        throw;
    } catch (const std::runtime_error& framing_fault) {
        // Everything else the decoder throws is a framing fault of the client's.
        throw HttpRequestError(400, framing_fault.what());
    }
    request.body = std::move(body);
    return {};
}

}  // namespace

BodyFraming request_body_framing(const HttpRequest& request) {
    if (request.headers.contains("transfer-encoding")) {
        const std::vector<std::string> codings = transfer_codings(request);
        for (const std::string& coding : codings) {
            if (coding != "chunked") {
                throw HttpRequestError(501, "unsupported transfer coding: " + coding);
            }
        }
        if (codings.empty()) {
            throw HttpRequestError(400, "invalid Transfer-Encoding header");
        }
        if (codings.size() > 1) {
            throw HttpRequestError(400, "chunked transfer coding applied more than once");
        }
        return {BodyFramingKind::chunked, 0};
    }
    if (!request.headers.contains("content-length")) {
        return {};
    }
    // Repeated values (in one line or several) must agree: two lengths would leave the body's end to
    // whichever one a reader picks (RFC 9112 section 6.3, RFC 9110 section 8.6).
    const std::vector<std::string_view> lengths = header_list(request, "content-length");
    if (lengths.empty()) {
        throw HttpRequestError(400, "invalid Content-Length header");
    }
    uint64_t content_length = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        uint64_t parsed = 0;
        try {
            parsed = parse_content_length(lengths[i]);
        } catch (const std::runtime_error& invalid) {
            throw HttpRequestError(400, invalid.what());
        }
        if (i > 0 && parsed != content_length) {
            throw HttpRequestError(400, "conflicting Content-Length values");
        }
        content_length = parsed;
    }
    return {BodyFramingKind::content_length, content_length};
}

uint64_t unread_body_bound(const HttpRequest& request, uint64_t received) {
    BodyFraming framing;
    try {
        framing = request_body_framing(request);
    } catch (const HttpRequestError&) {
        return kUnknownBodyBytes;
    }
    switch (framing.kind) {
        case BodyFramingKind::none:
            return 0;
        case BodyFramingKind::content_length:
            return framing.content_length > received ? framing.content_length - received : 0;
        case BodyFramingKind::chunked:
            break;
    }
    return kUnknownBodyBytes;
}

BodyReadOutcome read_request_body(ConnectionStream& stream, HttpRequest& request, const BodyFraming& framing,
                                  std::string after_head, uint64_t max_request_body_bytes,
                                  const BodyStartCheck& check_start) {
    switch (framing.kind) {
        case BodyFramingKind::none:
            request.body.clear();
            return {};
        case BodyFramingKind::content_length:
            return read_length_body(stream, request, framing.content_length, std::move(after_head),
                                    max_request_body_bytes, check_start);
        case BodyFramingKind::chunked:
            break;
    }
    return read_chunked_body(stream, request, std::move(after_head), max_request_body_bytes, check_start);
}

void discard_request_body(ConnectionStream& stream, uint64_t max_bytes) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDiscardBodyMs);
    uint64_t dropped = 0;
    char buffer[kReceiveBytes];
    while (dropped < max_bytes) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 ||
            stream.wait_readable(static_cast<int>(std::min<int64_t>(left, kDiscardIdleMs))) == WaitResult::timed_out) {
            return;
        }
        const std::ptrdiff_t count = stream.receive(buffer, sizeof(buffer));
        if (count <= 0) {
            return;
        }
        dropped += static_cast<uint64_t>(count);
    }
}

}  // namespace quorvel::server
