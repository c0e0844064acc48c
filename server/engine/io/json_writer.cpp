// The JSON string and number texts, and the writer's comma placement over them.
#include "engine/io/json_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace engine::io::json {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// An index past the end counts as out of range, so a sequence cut off by the end of the text is
// refused without reading beyond it.
bool in_range(std::string_view text, std::size_t at, unsigned char low, unsigned char high) {
    if (at >= text.size()) {
        return false;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

// The bytes of the well-formed UTF-8 sequence that starts at `at` (RFC 3629: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when none starts there.
std::size_t well_formed_length(std::string_view text, std::size_t at) {
    // The read is unchecked: callers must pass an `at` below text.size(), as both loops in this
    // file do.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    // The allowed range of the second byte for each lead; the later ones are plain continuation bytes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    // Leads 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two
    // bytes. They fall to the last branch with stray continuation bytes and leads from 0xF5 up.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would spell a value under U+0800, which fits in two
        // bytes. After 0xED one above 0x9F would spell a surrogate, so ED A0 80 is refused here.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same narrowing for four bytes: F0 needs at least 0x90 to reach U+10000, and F4 at
        // most 0x8F to stay within U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (!in_range(text, at + 1, low, high)) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (!in_range(text, at + k, 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

// Appends the well-formed sequence that starts at `at`, or U+FFFD when none does; returns where the next
// sequence starts.
std::size_t append_sequence(std::string& out, std::string_view text, std::size_t at) {
    const std::size_t length = well_formed_length(text, at);
    if (length == 0) {
        out += kReplacementCharacter;
        // Only one byte is skipped, so the bytes after it are judged on their own: E2 82 78 gives
        // two replacement characters and then "x". Both returns move forward, which is what ends
        // the callers' loops.
        return at + 1;
    }
    out.append(text.substr(at, length));
    return at + length;
}

}  // namespace

std::string with_well_formed_utf8(std::string_view text) {
    std::string out;
    // Exact for well-formed text; each replaced byte grows to three, and the string then
    // reallocates as needed.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        i = append_sequence(out, text, i);
    }
    return out;
}

std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            // The returned index is already past the sequence, so `continue` has to skip the ++i
            // at the end of the loop.
            i = append_sequence(out, text, i);
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 8:
                out += "\\b";
                break;
            case 9:
                out += "\\t";
                break;
            case 10:
                out += "\\n";
                break;
            case 12:
                out += "\\f";
                break;
            case 13:
                out += "\\r";
                break;
            default:
                if (byte < 32) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string json_string_literal(std::string_view text) {
    // Without a NUL, find returns npos and substr clamps it to the whole text.
    return json_escape(text.substr(0, text.find('\0')));
}

std::string general_number_text(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

std::string json_number_text(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%1.15g", value);
    // Reading the text back decides the precision: 1.0/3.0 prints as 0.333333333333333, which
    // reads as another double, so it is printed again with 17 digits, enough for any IEEE double.
    if (std::strtod(text, nullptr) != value) {
        std::snprintf(text, sizeof(text), "%1.17g", value);
    }
    return text;
}

void JsonWriter::separate() {
    if (needs_comma_) {
        out_ += ',';
    }
    // Clearing the flag here is what lets begin_object, begin_array and key leave it alone:
    // whatever follows an opening bracket or a colon starts without a comma.
    needs_comma_ = false;
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    // The closed object is itself a value of its parent, so whatever follows it there needs a
    // comma, even when the object was empty.
    needs_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_ += '[';
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    needs_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += json_escape(name);
    out_ += ':';
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    return raw(json_escape(text));
}

JsonWriter& JsonWriter::number(double value) {
    return raw(general_number_text(value));
}

JsonWriter& JsonWriter::boolean(bool value) {
    return raw(value ? "true" : "false");
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    // string, number, boolean and integer all come through here, so the comma rule for plain
    // values lives in this one place.
    separate();
    out_ += json;
    needs_comma_ = true;
    return *this;
}

}  // namespace engine::io::json
