// The safetensors header scanner and the writer.
#include "engine/assets/safetensors_format.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/checked_size.h"
#include "engine/core/number_parsing.h"
#include "engine/runtime/request_refusal.h"

namespace engine::assets {
namespace {

// Nesting of skipped values beyond this is refused: the skipper recurses once per level.
constexpr int kMaxSkipDepth = 64;

// A read position over the header text; every read skips white space first.
class HeaderScanner {
public:
    // Keeps a reference and no copy: the text must outlive the scanner and stay unchanged while it
    // is in use.
    explicit HeaderScanner(const std::string& text) : text_(text) {}

    // The cast to unsigned char is required because std::isspace is undefined for negative values,
    // which bytes from 0x80 up have where char is signed.
    void skip_whitespace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) {
            ++pos_;
        }
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // Does no bounds check; callers test at_end() first, usually after skipping white space.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    // Writers pad the header with spaces only: any other byte after the object means the length is wrong
    // (it runs into the tensors' bytes) or the header was damaged.
    bool only_padding_left() const { return text_.find_first_not_of(' ', pos_) == std::string::npos; }

    // Steps over the character when it matches; on a mismatch or at the end of the text it throws.
    void expect_json_char(char c) {
        skip_whitespace();
        if (at_end() || text_[pos_] != c) {
            throw std::runtime_error(std::string("expected '") + c + "'");
        }
        ++pos_;
    }

    // Returns the text between the quotes and leaves the position just after the closing one.
    // Bytes are copied without checking for control characters or valid UTF-8.
    std::string parse_json_string() {
        skip_whitespace();
        if (at_end() || text_[pos_] != '"') {
            throw std::runtime_error("expected json string");
        }
        ++pos_;
        std::string value;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return value;
            }
            // Taking the byte after a backslash here keeps an escaped quote from ending the
            // string. In the text a\"b the result is a"b, while \n yields the plain letter n.
            if (c == '\\') {
                if (pos_ >= text_.size()) {
                    throw std::runtime_error("invalid string escape");
                }
                value += text_[pos_++];
                continue;
            }
            value += c;
        }
        throw std::runtime_error("unterminated json string");
    }

    // Gathers a run of digits and minus signs and converts it. A '.' or an exponent ends the run:
    // 1.5 yields 1, and the caller then finds '.' where it needs a separator and refuses the
    // header.
    int64_t parse_json_int() {
        skip_whitespace();
        const size_t start = pos_;
        while (pos_ < text_.size() && (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'))) {
            ++pos_;
        }
        if (pos_ == start) {
            throw std::runtime_error("expected integer");
        }
        // The longest valid prefix counts; the rest of the run is consumed with it ("12-3" gives 12).
        return core::parse_stoll_prefix(std::string_view(text_).substr(start, pos_ - start));
    }

    // Reads integers up to the closing bracket. An empty array gives an empty vector, which as a
    // shape stands for a scalar.
    std::vector<int64_t> parse_json_int_array() {
        skip_whitespace();
        if (at_end() || text_[pos_] != '[') {
            throw std::runtime_error("expected '['");
        }
        ++pos_;
        std::vector<int64_t> values;
        while (true) {
            skip_whitespace();
            // Reached before the first number and again after each comma, so both [] and [2,] end
            // here.
            if (!at_end() && text_[pos_] == ']') {
                ++pos_;
                return values;
            }
            values.push_back(parse_json_int());
            skip_whitespace();
            if (at_end() || (text_[pos_] != ',' && text_[pos_] != ']')) {
                throw std::runtime_error("invalid integer array");
            }
            if (text_[pos_++] == ']') {
                return values;
            }
        }
    }

    // Moves past one value of any kind, choosing by its first byte and building no result.
    // Containers call back into this method with depth + 1, so the outermost value has depth 0 and
    // one at depth 65 is refused.
    void skip_json_value(int depth = 0) {
        skip_whitespace();
        if (at_end()) {
            throw std::runtime_error("unexpected end of json while skipping value");
        }
        // Must come before the dispatch below, because it is what bounds the recursion: a long run
        // of opening brackets would otherwise use up the stack.
        if (depth > kMaxSkipDepth) {
            throw std::runtime_error("json value nested too deeply while skipping value");
        }
        const char c = text_[pos_];
        if (c == '"') {
            parse_json_string();
        } else if (c == '{' || c == '[') {
            skip_container(c, depth);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            parse_json_int();
        } else if (!skip_word("true") && !skip_word("false") && !skip_word("null")) {
            throw std::runtime_error("unsupported json value while skipping");
        }
    }

private:
    bool skip_word(std::string_view word) {
        // substr cuts the view at the end of the text, so a truncated "tru" compares unequal and
        // nothing past the end is read.
        if (std::string_view(text_).substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Handles objects and arrays in one loop, with one pass for each member. For [1,2] the first
    // pass steps over '[' and skips 1, the comma starts a second pass that steps over it and skips
    // 2, and ']' ends the method.
    void skip_container(char open, int depth) {
        const bool object = open == '{';
        const char close = object ? '}' : ']';
        const char* message =
            object ? "invalid json object while skipping value" : "invalid json array while skipping value";
        while (true) {
            ++pos_;  // the opening bracket or the comma
            skip_whitespace();
            if (!at_end() && text_[pos_] == close) {
                ++pos_;
                return;
            }
            if (object) {
                parse_json_string();
                expect_json_char(':');
            }
            skip_json_value(depth + 1);
            skip_whitespace();
            if (at_end()) {
                throw std::runtime_error(message);
            }
            // The comma is left in place, since the increment at the top of the loop consumes it.
            if (text_[pos_] == ',') {
                continue;
            }
            if (text_[pos_] != close) {
                throw std::runtime_error(message);
            }
            ++pos_;
            return;
        }
    }

    const std::string& text_;
    size_t pos_ = 0;
};

// Expects the scanner to stand on '{', which the caller has already seen. Both keys and values
// must be strings, so a number as a value throws. For a repeated key emplace keeps the first
// value.
std::unordered_map<std::string, std::string> read_string_map(HeaderScanner& scanner) {
    std::unordered_map<std::string, std::string> map;
    scanner.advance();  // '{'
    while (true) {
        scanner.skip_whitespace();
        if (!scanner.at_end() && scanner.peek() == '}') {
            scanner.advance();
            return map;
        }
        std::string key = scanner.parse_json_string();
        scanner.expect_json_char(':');
        std::string value = scanner.parse_json_string();
        map.emplace(std::move(key), std::move(value));
        scanner.skip_whitespace();
        if (scanner.at_end() || (scanner.peek() != ',' && scanner.peek() != '}')) {
            throw std::runtime_error("invalid string map object");
        }
        const char separator = scanner.peek();
        scanner.advance();
        if (separator == '}') {
            return map;
        }
    }
}

// Reads one tensor's description, with its fields in any order. A repeated field overwrites the
// earlier value, an unknown one is refused, and {} fails because at least one field name is
// expected. The shape's overflow check is left to the caller.
SafetensorsEntry read_tensor_object(HeaderScanner& scanner, const std::string& name) {
    scanner.expect_json_char('{');
    SafetensorsEntry entry;
    entry.name = name;
    while (true) {
        const std::string field = scanner.parse_json_string();
        scanner.skip_whitespace();
        if (scanner.at_end() || scanner.peek() != ':') {
            throw std::runtime_error("expected ':'");
        }
        scanner.advance();
        if (field == "dtype") {
            entry.dtype = scanner.parse_json_string();
        } else if (field == "shape") {
            entry.shape = scanner.parse_json_int_array();
        } else if (field == "data_offsets") {
            const std::vector<int64_t> offsets = scanner.parse_json_int_array();
            if (offsets.size() != 2) {
                throw std::runtime_error("safetensors data_offsets must contain 2 entries");
            }
            // Tested before the casts below, which would turn -1 into a huge unsigned offset.
            if (offsets[0] < 0 || offsets[1] < 0) {
                throw std::runtime_error("safetensors data_offsets must be non-negative: " + name);
            }
            // Keeps end - begin from wrapping wherever a length is computed later. Equal offsets
            // are allowed and describe a tensor of zero bytes.
            if (offsets[0] > offsets[1]) {
                throw std::runtime_error("safetensors data_offsets must be ordered begin <= end: " + name);
            }
            entry.begin = static_cast<uint64_t>(offsets[0]);
            entry.end = static_cast<uint64_t>(offsets[1]);
        } else {
            throw std::runtime_error("unsupported safetensors header field: " + field);
        }
        scanner.skip_whitespace();
        if (scanner.at_end() || (scanner.peek() != ',' && scanner.peek() != '}')) {
            throw std::runtime_error("invalid safetensors tensor object");
        }
        const char separator = scanner.peek();
        scanner.advance();
        if (separator == '}') {
            return entry;
        }
    }
}

// Every count and byte size later taken from the shape is a product of its dimensions: one that wraps
// would pass the byte-size checks with a buffer far smaller than the count.
void refuse_overflowing_shape(const std::vector<int64_t>& shape, const std::string& name) {
    if (core::element_count_overflows(shape)) {
        throw runtime::RequestRefusal("safetensors tensor shape overflows 64 bits: " + name);
    }
}

// Escapes quotes, backslashes and control characters for use inside a JSON string. Bytes from 0x80
// up are copied as they are, so UTF-8 names keep their encoding.
std::string escape_json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : text) {
        // Without the unsigned value, a UTF-8 byte in a signed char would be negative, pass the
        // test for control characters and index kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                escaped += "\\\"";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            case 0x08:
                escaped += "\\b";
                break;
            case 0x09:
                escaped += "\\t";
                break;
            case 0x0a:
                escaped += "\\n";
                break;
            case 0x0c:
                escaped += "\\f";
                break;
            case 0x0d:
                escaped += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    escaped += "\\u00";
                    escaped += kHex[byte >> 4];
                    escaped += kHex[byte & 0x0f];
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

// Tensors fill the data area back to back from its start, as the format requires: each begins where the
// one before it ends, and the area ends where the last of them ends. Two tensors sharing bytes, or bytes of
// no tensor between them, mean a damaged header whose tensors would be read from the wrong bytes. A length
// one short of the true one still leaves a header that parses (the cut byte was padding) and moves every
// tensor by a byte; the data area is then one byte longer than the tensors need.
void refuse_data_area_not_tiled_by_tensors(const SafetensorsHeader& header, uint64_t file_size,
                                           const std::filesystem::path& path) {
    // Holds pointers into the header's map, which stays unmodified during the check, so no entry
    // is copied.
    std::vector<const SafetensorsEntry*> in_order;
    for (const auto& [name, entry] : header.tensors) {
        in_order.push_back(&entry);
    }
    std::sort(in_order.begin(), in_order.end(), [](const SafetensorsEntry* a, const SafetensorsEntry* b) {
        // At equal begins the shorter range goes first. An empty tensor [4,4) must precede [4,8);
        // in the other order its begin of 4 would lie below the running end of 8 and be reported
        // as sharing bytes.
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    // The end of the previous tensor, starting at 0 for the start of the data area. Ranges [0,16)
    // and [16,24) move it to 16 and then 24, so the data area must be 24 bytes long.
    uint64_t tensors_end = 0;
    for (const SafetensorsEntry* entry : in_order) {
        if (entry->begin < tensors_end) {
            throw std::runtime_error("safetensors tensor " + entry->name +
                                     " shares bytes with another tensor: " + path.string());
        }
        if (entry->begin > tensors_end) {
            throw std::runtime_error("safetensors data area holds bytes of no tensor before " + entry->name + ": " +
                                     path.string());
        }
        tensors_end = entry->end;
    }
    // Cannot wrap: the reader has already made sure that the header text and its 8 length bytes
    // fit in the file.
    const uint64_t data_bytes = file_size - header.data_start;
    if (data_bytes != tensors_end) {
        throw std::runtime_error("safetensors data area is " + std::to_string(data_bytes) +
                                 " bytes but its tensors end at byte " + std::to_string(tensors_end) + ": " +
                                 path.string());
    }
}

// Shifts the bytes out lowest first, so the result is the same on any host byte order: 300, or
// 0x012c, is written as 2c 01 and six zero bytes.
void write_u64_le(std::ofstream& out, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    out.write(bytes, 8);
}

}  // namespace

// Works in three stages: the length is read and checked, the header text is loaded and scanned
// member by member, and the finished table is compared with the file size. A failure at any stage
// throws, so a returned header has passed the whole sequence.
SafetensorsHeader read_safetensors_header(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("failed to open safetensors file: " + path.string() +
                                 "; the file may be missing, malformed, or placed in the wrong location");
    }
    unsigned char length_bytes[8];
    if (!stream.read(reinterpret_cast<char*>(length_bytes), 8)) {
        throw std::runtime_error("failed to read safetensors header length: " + path.string());
    }
    uint64_t header_bytes = 0;
    // Goes from the last byte to the first because the lowest byte is stored first: 2c 01 and six
    // zeros build up to 0x012c, which is 300.
    for (int i = 7; i >= 0; --i) {
        header_bytes = (header_bytes << 8) | length_bytes[i];
    }
    // The length comes from the file: check it against the file before allocating anything for it.
    stream.seekg(0, std::ios::end);
    // tellg gives -1 if the seek failed, and the test for fewer than 8 bytes below catches that
    // too.
    const std::streamoff file_size = stream.tellg();
    stream.seekg(8, std::ios::beg);
    // The first test keeps the subtraction from wrapping. Comparing with file_size - 8 also avoids
    // adding 8 to a length near the 64-bit maximum, which would wrap to a small number and pass.
    if (file_size < 8 || header_bytes > static_cast<uint64_t>(file_size) - 8) {
        throw std::runtime_error("failed to read safetensors header: " + path.string());
    }
    // Needed besides the fit test, since a very large file could hold a very long header and the
    // whole text is loaded into memory.
    if (header_bytes > kMaxSafetensorsHeaderBytes) {
        throw std::runtime_error("safetensors header is too large: " + path.string());
    }
    std::string text(header_bytes, '\0');
    if (!stream.read(text.data(), static_cast<std::streamsize>(header_bytes))) {
        throw std::runtime_error("failed to read safetensors header: " + path.string());
    }
    stream.close();

    SafetensorsHeader header;
    header.path = std::filesystem::weakly_canonical(path);
    // Offsets in the header count from here. With a length of 56 the data area starts at byte 64.
    header.data_start = header_bytes + 8;

    HeaderScanner scanner(text);
    scanner.expect_json_char('{');
    // One member is read per pass, either the metadata or a tensor. The loop ends at the object's
    // closing brace; a text that stops earlier makes one of the parse calls throw.
    while (true) {
        scanner.skip_whitespace();
        if (!scanner.at_end() && scanner.peek() == '}') {
            scanner.advance();
            break;
        }
        std::string name = scanner.parse_json_string();
        scanner.expect_json_char(':');
        if (name == "__metadata__") {
            scanner.skip_whitespace();
            // An object is read as a string map. Any other kind of value is stepped over and
            // leaves the metadata empty.
            if (!scanner.at_end() && scanner.peek() == '{') {
                header.metadata = read_string_map(scanner);
            } else {
                scanner.skip_json_value();
            }
            scanner.skip_whitespace();
            if (scanner.at_end() || (scanner.peek() != ',' && scanner.peek() != '}')) {
                throw std::runtime_error("invalid safetensors metadata object");
            }
            const char separator = scanner.peek();
            scanner.advance();
            if (separator == '}') {
                break;
            }
            continue;
        }
        SafetensorsEntry entry = read_tensor_object(scanner, name);
        // Refused before the entry is stored, so shapes in the returned header have an element
        // count that fits.
        refuse_overflowing_shape(entry.shape, entry.name);
        // `read_tensor_object` copied the name into the entry, so moving the key here loses
        // nothing. A repeated name keeps the first entry and drops the later one.
        header.tensors.emplace(std::move(name), std::move(entry));
        scanner.skip_whitespace();
        if (!scanner.at_end() && (scanner.peek() == '}' || scanner.peek() == ',')) {
            const char separator = scanner.peek();
            scanner.advance();
            if (separator == '}') {
                break;
            }
        }
    }
    if (!scanner.only_padding_left()) {
        throw std::runtime_error("safetensors header holds more than spaces after its closing brace: " + path.string());
    }
    // Has to wait until the scan is complete, because gaps and overlaps show up only when all
    // entries are known.
    refuse_data_area_not_tiled_by_tensors(header, static_cast<uint64_t>(file_size), path);
    return header;
}

// Makes two passes over the list: the first checks the tensors and lays out their offsets in the
// header, the second writes the bytes. Both must go in the same order, or the offsets would point
// at other tensors' data.
void write_safetensors(const std::filesystem::path& path, const std::vector<RawTensor>& tensors) {
    if (tensors.empty()) {
        throw std::runtime_error("safetensors writer requires at least one tensor");
    }
    // The views refer to names inside `tensors`, which is not modified here, so they stay valid
    // for the whole function.
    std::set<std::string_view> seen;
    std::string header = "{";
    uint64_t offset = 0;
    for (const RawTensor& tensor : tensors) {
        const TensorInfo& info = tensor.info;
        if (info.name.empty() || info.dtype.empty()) {
            throw std::runtime_error("safetensors writer received an unnamed tensor or dtype");
        }
        if (!seen.insert(info.name).second) {
            throw std::runtime_error("safetensors writer received duplicate tensor: " + info.name);
        }
        for (const int64_t dim : info.shape) {
            if (dim < 0) {
                throw std::runtime_error("safetensors writer received negative shape dimension: " + info.name);
            }
        }
        // The text starts as a lone "{", so a size above 1 means that a member is already there
        // and a comma is due.
        if (header.size() > 1) {
            header += ",";
        }
        header += "\"" + escape_json_string(info.name) + "\":{\"dtype\":\"" + escape_json_string(info.dtype) +
                  "\",\"shape\":[";
        for (size_t i = 0; i < info.shape.size(); ++i) {
            header += (i > 0 ? "," : "") + std::to_string(info.shape[i]);
        }
        // Offsets follow the size of the byte buffer, not the shape and dtype, so the caller must
        // pass buffers that agree with them. Buffers of 16 and 8 bytes get [0,16] and [16,24].
        const uint64_t end = offset + tensor.bytes.size();
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
        offset = end;
    }
    header += "}";
    // For 61 characters the remainder is 5 and 3 spaces are added, making 64. For 64 the inner
    // result is 8, and the outer % 8 turns it into 0 so that no needless padding is added.
    header.append((8 - header.size() % 8) % 8, ' ');

    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("failed to open safetensors output file: " + path.string());
    }
    // The length includes the padding, as the reader takes the data area to start right after that
    // many bytes.
    write_u64_le(out, header.size());
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const RawTensor& tensor : tensors) {
        out.write(reinterpret_cast<const char*>(tensor.bytes.data()),
                  static_cast<std::streamsize>(tensor.bytes.size()));
    }
}

// Relies on begin <= end, which the header reader enforces; otherwise the length would wrap.
uint64_t locate_safetensors_bytes(const SafetensorsHeader& header, const SafetensorsEntry& entry, uint64_t file_size) {
    const uint64_t start = header.data_start;
    const uint64_t length = entry.end - entry.begin;
    // Each comparison makes the next subtraction valid, and no sum is formed that could wrap. With
    // a file of 100 bytes, a start of 40 and offsets [50,60), the length is 10 and the largest
    // allowed begin is 100 - 40 - 10 = 50, so the tensor fits and lies at byte 90. Offsets [51,61)
    // are refused.
    if (start > file_size || length > file_size - start || entry.begin > file_size - start - length) {
        throw std::runtime_error("tensor data range is out of bounds: " + entry.name);
    }
    return start + entry.begin;
}

}  // namespace engine::assets
