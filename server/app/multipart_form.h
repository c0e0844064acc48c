// Multipart form bodies (uploads to the transcription endpoint): finding the boundary in a Content-Type,
// cutting a body held whole in memory into its parts, and reading the parts of a body still arriving. All
// are lenient and never fail: what they cannot read they leave out or leave empty, and the endpoint
// decides what is missing. Pure and thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::server {

struct MultipartPart {
    std::string name;      // Content-Disposition "name" parameter; empty when absent
    std::string filename;  // Content-Disposition "filename" parameter; empty when absent
    // The part's bytes after its header block, exactly as sent: a view into the body given to
    // parse_multipart, valid as long as that body is, so that an upload is never held twice.
    std::string_view data;
};

// The boundary of any "multipart/..." type (case-insensitive), unquoted when it is quoted; nothing
// when the value is not multipart or the boundary is missing or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts in body order; empty when no delimiter is found. A delimiter counts only where a line (or
// the body) begins, so that a part's data may hold its bytes anywhere else. A last part without a
// delimiter after it is dropped; a part without a blank line after its headers comes back with all
// fields empty.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

// A whole body: the parts parse_multipart returns, and the last part it drops because no delimiter ends
// it, once that part's header block is complete: its headers and, as its data, every byte after the
// block (a view into `body`).
struct MultipartBody {
    std::vector<MultipartPart> parts;
    std::optional<MultipartPart> unterminated;
};
MultipartBody parse_multipart_body(std::string_view body, std::string_view boundary);

// The beginning of a body still arriving: the parts whose closing delimiter has arrived, exactly as
// parse_multipart reads them, and the part after them that is still arriving, once its header block has:
// its headers, and as its data the bytes from the end of that block up to where a delimiter could still
// begin (a view into `body_start`). No part is arriving after the closing delimiter, or while the next
// part's header block is incomplete.
struct MultipartStart {
    std::vector<MultipartPart> complete;
    std::optional<MultipartPart> arriving;
};
MultipartStart parse_multipart_start(std::string_view body_start, std::string_view boundary);

}  // namespace quorvel::server
