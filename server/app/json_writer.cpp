// The answer writer: comma placement over the server's string and number formatting.
#include "app/json_writer.h"

#include "app/output_formats.h"
#include "engine/io/json_value.h"

namespace quorvel::server {

// Appends JSON text to out_, with needs_comma_ carrying the state between calls: a finished value
// or closed container sets it, and the next item writes the comma and clears it. Nesting is not
// checked, so callers must balance begin and end calls.
void JsonWriter::separate() {
    if (needs_comma_) {
        out_ += ',';
    }
    needs_comma_ = false;
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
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

// The flag stays clear after the colon, so the value that follows gets no comma.
JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += engine::io::json::json_string_literal(name);
    out_ += ':';
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    return raw(engine::io::json::json_string_literal(text));
}

JsonWriter& JsonWriter::number(double value) {
    return raw(general_number_text(value));
}

JsonWriter& JsonWriter::boolean(bool value) {
    return raw(value ? "true" : "false");
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    needs_comma_ = true;
    return *this;
}

}  // namespace quorvel::server
