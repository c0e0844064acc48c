// The connection's checklist. Each step either succeeds or throws; one catch turns any failure into
// the 500 answer, so no path can leave a client without an answer it could have received.
#include "app/http_connection.h"

#include <cstdio>
#include <iostream>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/chunked_body_reader.h"
#include "app/http_limits.h"
#include "app/http_request_reader.h"
#include "app/http_response.h"
#include "app/request_body_reader.h"
#include "engine/core/text_utils.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;

constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kEventStreamType = "text/event-stream";

// Each write is one chunk, sent at once; nothing is buffered across writes.
// The writers of a streamed answer remember a failed send: after one, whatever was cut short stays so,
// and nothing more may go out on the connection.
class SocketStreamWriter : public HttpStreamWriter {
public:
    explicit SocketStreamWriter(ConnectionStream& stream) : stream_(stream) {}
    bool send_failed() const { return send_failed_; }

protected:
    void send(std::string_view bytes) {
        try {
            send_all(stream_, bytes);
        } catch (const std::exception&) {
            send_failed_ = true;
            throw;
        }
    }

private:
    ConnectionStream& stream_;
    bool send_failed_ = false;
};

class ChunkedHttpStreamWriter : public SocketStreamWriter {
public:
    using SocketStreamWriter::SocketStreamWriter;

    void write(std::string_view bytes) override {
        // An empty chunk would read as the end of the answer.
        if (bytes.empty()) {
            return;
        }
        char size_line[32];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", bytes.size());
        send(size_line);
        send(bytes);
        send("\r\n");
    }
    void finish() { send(kLastChunk); }
};

// For a client that cannot read chunks: each write is sent at once as it is, and the end of the
// connection ends the answer.
class PlainHttpStreamWriter : public SocketStreamWriter {
public:
    using SocketStreamWriter::SocketStreamWriter;

    void write(std::string_view bytes) override { send(bytes); }
};

void send_streamed_answer(ConnectionStream& stream, HttpResponse& response, bool chunked) {
    send_all(stream, serialize_stream_head(response, chunked));
    ChunkedHttpStreamWriter chunked_writer(stream);
    PlainHttpStreamWriter plain_writer(stream);
    SocketStreamWriter& writer = chunked ? static_cast<SocketStreamWriter&>(chunked_writer) : plain_writer;
    try {
        response.stream_body(writer);
    } catch (const std::exception& error) {
        if (writer.send_failed()) {
            throw;
        }
        if (!std::string_view(response.content_type).starts_with(kEventStreamType)) {
            // Raw audio has no place for an error: the answer ends without its last chunk, which tells
            // the client that the body is incomplete where the last chunk would say it was whole. A
            // client before HTTP/1.1 reads to the end of the connection, which only a reset can cut.
            std::cerr << "mellorin_server streaming response failed: " << error.what() << "\n";
            if (!chunked) {
                stream.reset();
            }
            return;
        }
        JsonWriter event;
        event.begin_object().key("type").string("error").key("error").begin_object().key("message");
        event.string(error.what()).end_object().end_object();
        writer.write("data: " + event.take() + "\n\n");
    }
    if (chunked) {
        chunked_writer.finish();
    }
}

// A client that waits to hear whether its body is wanted (RFC 9110 section 10.1.1) is told at once
// when the head alone does not refuse it; curl, for one, otherwise waits a second before every upload.
// A body already on its way needs no answer, and a Content-Length over the limit gets its 413 instead.
// A client before HTTP/1.1 knows no interim answers (RFC 9110 section 15.2): it sends its body anyway.
bool should_send_continue(const HttpRequest& request, const BodyFraming& framing, std::size_t received,
                          uint64_t max_request_body_bytes) {
    if (!speaks_http_1_1(request)) {
        return false;
    }
    const auto expect = request.headers.find("expect");
    if (expect == request.headers.end() ||
        engine::core::ascii_lower(engine::core::trim_whitespace_view(expect->second)) != "100-continue") {
        return false;
    }
    if (received > 0 || framing.kind == BodyFramingKind::none) {
        return false;
    }
    return framing.kind == BodyFramingKind::chunked || framing.content_length <= max_request_body_bytes;
}

// Nothing after the request is ever read, so a byte that arrives now is dropped: only the end of the
// stream (or a failed socket) says that the client no longer waits for its answer.
bool client_has_closed(ConnectionStream& stream) {
    if (stream.wait_readable(0) != WaitResult::ready) {
        return false;
    }
    char byte = 0;
    return stream.receive(&byte, 1) <= 0;
}

void send_error_answer(ConnectionStream& stream, int status, const char* message, std::string_view type) {
    try {
        send_all(stream, serialize_response(make_error_response(status, message, type)));
    } catch (const std::exception& send_error) {
        std::cerr << "mellorin_server failed to send error response: " << send_error.what() << "\n";
    }
}

}  // namespace

void send_all(ConnectionStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = bytes.size() < kMaxSendBytes ? bytes.size() : kMaxSendBytes;
        const std::ptrdiff_t sent = stream.send(bytes.data(), piece);
        if (sent <= 0) {
            throw std::runtime_error("socket send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

uint64_t serve_connection(ConnectionStream& stream, IHttpHandler& handler, uint64_t max_request_body_bytes) {
    // Body bytes the client may still send when its answer goes out; the caller drains them.
    uint64_t unread = 0;
    // Once an answer has begun to go out, a failure can only end the connection: a second answer in the
    // middle of the first (after part of a chunk, say) would leave the client no way to tell where
    // either ends.
    bool answer_begun = false;
    const auto answer_error = [&](int status, const char* message, std::string_view type) {
        if (answer_begun) {
            std::cerr << "mellorin_server answer cut short: " << message << "\n";
        } else {
            send_error_answer(stream, status, message, type);
        }
    };
    try {
        // Declared before the request so that a streamed answer can read the live body to its end.
        std::unique_ptr<ChunkedSocketStreambuf> live_body;
        std::unique_ptr<std::istream> live_body_stream;

        std::string after_head;
        const std::string head = read_request_head(stream, after_head);
        HttpRequest request = parse_request_head(head);
        unread = unread_body_bound(request, after_head.size());
        if (const std::optional<HttpResponse> early = handler.answer_before_body(request)) {
            answer_begun = true;
            send_all(stream, serialize_response(*early));
            return unread;
        }
        const BodyFraming framing = request_body_framing(request);
        if (should_send_continue(request, framing, after_head.size(), max_request_body_bytes)) {
            send_all(stream, kContinueAnswer);
        }
        if (is_live_transcription_request(request)) {
            const LiveIngestLimits limits = handler.live_ingest_limits(request);
            if (limits.send_timeout_ms > 0) {
                stream.set_send_timeout(limits.send_timeout_ms);
            }
            live_body = std::make_unique<ChunkedSocketStreambuf>(stream, std::move(after_head), limits);
            live_body_stream = std::make_unique<std::istream>(live_body.get());
            live_body_stream->exceptions(std::ios::badbit);
            request.body_stream = live_body_stream.get();
        } else {
            const BodyReadOutcome body = read_request_body(
                stream, request, framing, std::move(after_head), max_request_body_bytes,
                [&](std::string_view start) { return handler.answer_from_body_start(request, start); });
            if (body.answer) {
                answer_begun = true;
                send_all(stream, serialize_response(*body.answer));
                return body.unread_bytes;
            }
            unread = 0;
            request.client_gone = [&stream] { return client_has_closed(stream); };
        }

        HttpResponse response = handler.handle(request);
        answer_begun = true;
        if (response.stream_body) {
            send_streamed_answer(stream, response, speaks_http_1_1(request));
        } else {
            send_all(stream, serialize_response(response));
        }
        if (live_body && live_body->finished()) {
            unread = 0;
        }
    } catch (const RequestTimeoutError& timeout) {
        // A connection that never sent a byte made no request: there is no one to answer. A slow one is
        // not waited for any longer.
        unread = 0;
        if (timeout.request_started()) {
            answer_error(408, timeout.what(), "request_timeout");
        }
    } catch (const HttpRequestError& refusal) {
        answer_error(refusal.status(), refusal.what(), refusal.type());
    } catch (const std::exception& error) {
        answer_error(500, error.what(), "server_error");
    }
    return unread;
}

}  // namespace quorvel::server
