// Multipart parsing over string views of the body: a part's data is never copied, only viewed.
#include "app/multipart_form.h"

#include "engine/core/text_utils.h"

namespace quorvel::server {
namespace {

// A Content-Disposition parameter. The key matches only at the start of the value or after a blank
// or ';', so "name" never matches the tail of "filename".
std::string disposition_parameter(std::string_view value, std::string_view key) {
    const std::string lower = engine::core::ascii_lower(value);
    const std::string pattern = std::string(key) + "=";
    std::size_t match = lower.find(pattern);
    while (match != std::string::npos && match != 0 && lower[match - 1] != ' ' && lower[match - 1] != ';') {
        match = lower.find(pattern, match + 1);
    }
    if (match == std::string::npos) {
        return std::string();
    }
    const std::size_t start = match + pattern.size();
    if (start < value.size() && value[start] == '"') {
        const std::size_t close = value.find('"', start + 1);
        const std::size_t end = close == std::string_view::npos ? value.size() : close;
        return std::string(value.substr(start + 1, end - start - 1));
    }
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) {
        end = value.size();
    }
    return std::string(engine::core::trim_whitespace_view(value.substr(start, end - start)));
}

void read_part_headers(std::string_view block, MultipartPart& part) {
    std::size_t line_begin = 0;
    while (line_begin < block.size()) {
        std::size_t line_end = block.find('\n', line_begin);
        if (line_end == std::string_view::npos) {
            line_end = block.size();
        }
        std::string_view line = block.substr(line_begin, line_end - line_begin);
        line_begin = line_end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) {
            continue;
        }
        if (engine::core::ascii_lower(engine::core::trim_whitespace_view(line.substr(0, colon))) ==
            "content-disposition") {
            const std::string_view value = engine::core::trim_whitespace_view(line.substr(colon + 1));
            part.name = disposition_parameter(value, "name");
            part.filename = disposition_parameter(value, "filename");
        }
    }
}

// Splits a part's text at the end of its header block: the first "\r\n\r\n", else (only when
// `complete`, as a part still arriving may yet bring one) the first "\n\n". Nothing without either.
std::optional<std::pair<std::string_view, std::string_view>> split_part(std::string_view text, bool complete) {
    std::size_t separator = std::string_view::npos;
    std::size_t separator_size = 0;
    if (text.size() >= 4) {
        separator = text.find("\r\n\r\n");
        separator_size = 4;
    }
    if (separator == std::string_view::npos && complete && text.size() >= 2) {
        separator = text.find("\n\n");
        separator_size = 2;
    }
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair(text.substr(0, separator), text.substr(separator + separator_size));
}

MultipartPart part_of(const std::pair<std::string_view, std::string_view>& split) {
    MultipartPart part;
    read_part_headers(split.first, part);
    part.data = split.second;
    return part;
}

MultipartPart read_part(std::string_view text) {
    const auto split = split_part(text, true);
    return split ? part_of(*split) : MultipartPart{};
}

// One trailing line break before a delimiter belongs to the delimiter.
std::string_view without_line_break(std::string_view text) {
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with("\n")) {
        text.remove_suffix(1);
    }
    return text;
}

// Past the line break that follows a delimiter.
std::size_t skip_line_break(std::string_view body, std::size_t position) {
    if (body.substr(position, 2) == "\r\n") {
        return position + 2;
    }
    if (position < body.size() && body[position] == '\n') {
        return position + 1;
    }
    return position;
}

// Where the next delimiter from `from` begins: at the start of the body or of a line, and followed by the
// line break of a delimiter line or the "--" of the closing one (RFC 2046 section 5.1.1). The same bytes
// anywhere else are a part's data, as they may be in any binary upload. A delimiter at the very end
// counts only in a body that has arrived whole: in one still arriving, what follows it is not known yet.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from, bool whole) {
    for (std::size_t at = body.find(delimiter, from); at != std::string_view::npos; at = body.find(delimiter, at + 1)) {
        if (at != 0 && body[at - 1] != '\n') {
            continue;
        }
        const std::string_view after = body.substr(at + delimiter.size());
        if ((after.empty() && whole) || after.starts_with("--") || after.starts_with("\r\n") ||
            after.starts_with('\n')) {
            return at;
        }
    }
    return std::string_view::npos;
}

// Adds the parts that a delimiter ends to `parts`, and returns where the part after them begins, the one
// no delimiter ends (yet); nothing when there is none: no delimiter at all, or a closing one.
std::optional<std::size_t> read_ended_parts(std::string_view body, std::string_view boundary, bool whole,
                                            std::vector<MultipartPart>& parts) {
    const std::string delimiter = "--" + std::string(boundary);
    if (body.size() < delimiter.size()) {
        return std::nullopt;
    }
    const std::size_t first = find_delimiter(body, delimiter, 0, whole);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t position = first + delimiter.size();
    for (;;) {
        if (body.size() - position >= 2 && body.substr(position, 2) == "--") {
            return std::nullopt;
        }
        // A part may begin only after the line break that follows its delimiter.
        if (body.size() - position < 2) {
            return std::nullopt;
        }
        position = skip_line_break(body, position);
        const std::size_t next = body.size() - position < delimiter.size()
                                     ? std::string_view::npos
                                     : find_delimiter(body, delimiter, position, whole);
        if (next == std::string_view::npos) {
            return position;
        }
        parts.push_back(read_part(without_line_break(body.substr(position, next - position))));
        position = next + delimiter.size();
    }
}

// The part that begins at `open` and that no delimiter ends, once its header block is in: `complete` when
// the body has all arrived, so that nothing after the text can change where that block ends.
std::optional<MultipartPart> read_open_part(std::string_view body, std::optional<std::size_t> open, bool complete) {
    if (!open) {
        return std::nullopt;
    }
    const auto split = split_part(body.substr(*open), complete);
    return split ? std::optional(part_of(*split)) : std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const std::string lower = engine::core::ascii_lower(content_type);
    if (lower.size() < 10 || !lower.starts_with("multipart/")) {
        return std::nullopt;
    }
    constexpr std::string_view kKey = "boundary=";
    const std::size_t key = lower.find(kKey);
    if (key == std::string::npos) {
        return std::nullopt;
    }
    std::string_view boundary = content_type.substr(key + kKey.size());
    boundary = engine::core::trim_whitespace_view(boundary.substr(0, boundary.find(';')));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    if (boundary.empty()) {
        return std::nullopt;
    }
    return std::string(boundary);
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
    return parse_multipart_body(body, boundary).parts;
}

MultipartBody parse_multipart_body(std::string_view body, std::string_view boundary) {
    MultipartBody parsed;
    const std::optional<std::size_t> open = read_ended_parts(body, boundary, true, parsed.parts);
    parsed.unterminated = read_open_part(body, open, true);
    return parsed;
}

MultipartStart parse_multipart_start(std::string_view body_start, std::string_view boundary) {
    MultipartStart start;
    const std::optional<std::size_t> open = read_ended_parts(body_start, boundary, false, start.complete);
    start.arriving = read_open_part(body_start, open, false);
    if (start.arriving) {
        // The last bytes may be the line break and delimiter that end the part, with the first bytes of
        // what must follow a delimiter still to come: up to 2 + 2 + the boundary + 1.
        std::string_view& data = start.arriving->data;
        data.remove_suffix(std::min(data.size(), boundary.size() + 5));
    }
    return start;
}

}  // namespace quorvel::server
