// Multipart form bodies (uploads to the transcription endpoint): finding the boundary in a Content-Type
// and cutting a body held whole in memory into its parts. Both functions are lenient and never fail:
// what they cannot read they leave out or leave empty, and the endpoint decides what is missing.
// Pure and thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::server {

struct MultipartPart {
    std::string name;      // Content-Disposition "name" parameter; empty when absent
    std::string filename;  // Content-Disposition "filename" parameter; empty when absent
    std::string data;      // the part's bytes after its header block, exactly as sent
};

// The boundary of any "multipart/..." type (case-insensitive), unquoted when it is quoted; nothing
// when the value is not multipart or the boundary is missing or empty.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts in body order; empty when no delimiter is found. A last part without a delimiter after
// it is dropped; a part without a blank line after its headers comes back with all fields empty.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace quorvel::server
