// The one error form of every model contract check and the small field checks they share.
// A fault is a std::runtime_error whose text is the place of the faulty value (the document's label
// followed by a JSON path such as ".options.request[0].default"), ": " and the message. Places grow by
// "." + member name (unquoted) for a member and "[" + index + "]" for an array element. The checks only
// read the document, keep no state and may run on several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/io/json_value.h"

namespace engine::model_spec {

// A keyword list: texts compared exactly and case-sensitively.
using KeywordSet = std::unordered_set<std::string>;

// place + ": " + message, thrown as std::runtime_error.
[[noreturn]] void raise_model_spec_error(const std::string& place, std::string_view message);

// place + "[" + index + "]".
std::string element_place(const std::string& place, std::size_t index);

// The member `name` of `object` (null counts as present). A missing member, or an `object` that is not
// an object, raises "missing required field '<name>'" at the object's own place.
const io::json::Value& require_field(const io::json::Value& object, std::string_view name,
                                     const std::string& object_place);

// The text of a non-empty string; anything else raises "expected non-empty string".
std::string require_non_empty_string(const io::json::Value& value, const std::string& place);

// Raises "unknown <what> '<text>'" when text is not one of the keywords.
void parse_enum_keyword(const std::string& text, const KeywordSet& keywords, std::string_view what,
                        const std::string& place);

// An array of non-empty strings, each one of `keywords` when given; may be empty, may repeat.
void validate_string_array(const io::json::Value& value, const KeywordSet* keywords, const std::string& place,
                           std::string_view what);

// As validate_string_array (all elements are checked first), then at least one element and no text
// twice ("<what> array must not be empty", "duplicate <what> '<text>'" at the later element).
KeywordSet validate_unique_string_array(const io::json::Value& value, const KeywordSet* keywords,
                                        const std::string& place, std::string_view what);

// True only for an object that holds the member (any value, null included).
bool has_member(const io::json::Value& value, std::string_view name);

}  // namespace engine::model_spec
