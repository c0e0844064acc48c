// libFuzzer target for the server's request path: one connection served from memory, the input split
// into receive pieces whose sizes come from the input itself, so that every boundary case of the head
// reader, the body framing, the Content-Length body, the chunked ordinary and live bodies, the early
// look at a body's first bytes and the multipart parser is reachable. The handler reads whatever body
// it gets, parses multipart forms and query integers, and answers plainly or streamed; it refuses a
// body whose "file" part starts with "x". After the answer, the rest of a body left unread is
// discarded as the listener does. Any crash, leak or sanitizer report is a fault; every answer must be
// HTTP.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/http_connection.h"
#include "app/http_response.h"
#include "app/multipart_form.h"
#include "app/request_body_reader.h"
#include "memory_connection_stream.h"

namespace {

using namespace quorvel::server;

class FuzzHandler : public IHttpHandler {
public:
    HttpResponse handle(const HttpRequest& request) override {
        std::string body = request.body;
        if (request.body_stream != nullptr) {
            // Read the way the PCM chunk source reads a live body.
            char piece[333];
            while (request.body_stream->read(piece, sizeof(piece)) || request.body_stream->gcount() > 0) {
                body.append(piece, static_cast<std::size_t>(request.body_stream->gcount()));
            }
        }
        const auto content_type = request.headers.find("content-type");
        if (content_type != request.headers.end()) {
            if (const auto boundary = multipart_boundary(content_type->second)) {
                const std::string form = body;
                for (const MultipartPart& part : parse_multipart(form, *boundary)) {
                    body += part.name;
                    body += part.filename;
                    body += part.data;
                }
            }
        }
        query_int_parameter(request, "channels", 1, 1, 16);
        if (request.path == "/stream") {
            HttpResponse response;
            response.content_type = request.query;
            response.stream_body = [body](HttpStreamWriter& writer) {
                writer.write(body);
                if (body.size() % 2 == 1) {
                    throw std::runtime_error(body);
                }
            };
            return response;
        }
        return make_error_response(400, body, query_parameter(request.query, "type"));
    }

    std::optional<HttpResponse> answer_from_body_start(const HttpRequest& request,
                                                       std::string_view body_start) override {
        const auto content_type = request.headers.find("content-type");
        if (content_type == request.headers.end()) {
            return std::nullopt;
        }
        const auto boundary = multipart_boundary(content_type->second);
        if (!boundary) {
            return std::nullopt;
        }
        const auto file = multipart_part_start(body_start, *boundary, "file");
        if (file && file->data.starts_with("x")) {
            return make_error_response(400, std::string(file->data), "invalid_request_error");
        }
        return std::nullopt;
    }

    LiveIngestLimits live_ingest_limits(const HttpRequest&) override {
        LiveIngestLimits limits;
        limits.max_body_bytes = 1 << 20;
        limits.max_chunk_bytes = 1 << 16;
        return limits;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the receive piece size (1..256), the rest is the client's bytes.
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    testing::MemoryConnectionStream stream;
    for (std::size_t offset = 0; offset < input.size(); offset += piece) {
        stream.add(input.substr(offset, piece));
    }
    FuzzHandler handler;
    discard_request_body(stream, serve_connection(stream, handler, 1 << 20));
    if (stream.output.rfind("HTTP/1.1 ", 0) != 0) {
        std::abort();
    }
    return 0;
}
