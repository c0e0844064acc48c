// JSON text written by hand: the string literal and the two number formats of every JSON text the
// server builds by hand, and a streaming writer of compact JSON: containers are opened and closed,
// members named, and values appended in order, with the separating commas placed by the writer.
// Strings are written as json_escape writes them, numbers as general_number_text ("%g", null when not
// finite) and integers in full decimal, so answers keep the exact bytes they always had. It depends on
// nothing but the standard library, so that the package manager, which needs nothing else of the
// engine, answers through it too.
//
// The writer does not check the nesting: a caller that closes what it opened and names every member
// of an object gets valid JSON. One writer belongs to one thread; the functions are pure.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace engine::io::json {

// `text` with each byte that starts no well-formed UTF-8 sequence (a stray continuation byte, a cut or
// overlong sequence, a surrogate, a value past U+10FFFF) replaced by U+FFFD: a JSON text is UTF-8, and a
// strict reader refuses one that is not, so bytes a client sent or a file held never pass into an answer
// as they are.
std::string with_well_formed_utf8(std::string_view text);
// The JSON string literal of `text`: quotes, \" \\ \b \t \n \f \r, \u00XX for other control bytes (NUL
// included), the other bytes below 128 and well-formed UTF-8 copied unchanged, U+FFFD in place of the
// bytes with_well_formed_utf8 replaces.
std::string json_escape(std::string_view text);
// json_escape of `text` up to its first NUL byte: the literal serialize_json prints for a string value,
// which holds no NUL.
std::string json_string_literal(std::string_view text);
// A number as "%g" prints it (six significant digits); a non-finite value as null, so that no answer
// can carry invalid JSON.
std::string general_number_text(double value);
// A number that reads back as the same double: "%1.15g", or "%1.17g" when those 15 digits read back as
// another value; a non-finite value as null.
std::string json_number_text(double value);

class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The name of the next member; the value written next is its value.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(double value);
    template <std::integral T>
    JsonWriter& integer(T value) {
        return raw(std::to_string(value));
    }
    JsonWriter& boolean(bool value);
    // A value that is already complete JSON text (an object built elsewhere), inserted unchanged.
    JsonWriter& raw(std::string_view json);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();

    std::string out_;
    // True after a value or a closed container: the next member or element needs a comma first.
    bool needs_comma_ = false;
};

}  // namespace engine::io::json
