/*
 * Checks JSON values against simple shape rules and throws std::runtime_error at the first one
 * that breaks them. Callers pass a place text saying where the value sits; the array checks extend
 * it with the element's index, so the message points at the exact element. The array checks build
 * on the string and keyword checks, and nothing is kept between calls.
 */
#include "engine/model_spec/contract_checks.h"

#include <stdexcept>

namespace engine::model_spec {

// This never returns normally, and callers rely on that: require_field dereferences its pointer
// right after the null check.
void raise_model_spec_error(const std::string& place, std::string_view message) {
    std::string text = place;
    text += ": ";
    text += message;
    throw std::runtime_error(text);
}

std::string element_place(const std::string& place, std::size_t index) {
    return place + "[" + std::to_string(index) + "]";
}

// Returns a reference to the member, not a copy, so the result must not be used after `object` is
// gone.
const io::json::Value& require_field(const io::json::Value& object, std::string_view name,
                                     const std::string& object_place) {
    const io::json::Value* member = object.find(name);
    if (member == nullptr) {
        raise_model_spec_error(object_place, "missing required field '" + std::string(name) + "'");
    }
    return *member;
}

std::string require_non_empty_string(const io::json::Value& value, const std::string& place) {
    if (!value.is_string() || value.string.empty()) {
        raise_model_spec_error(place, "expected non-empty string");
    }
    return value.string;
}

void parse_enum_keyword(const std::string& text, const KeywordSet& keywords, std::string_view what,
                        const std::string& place) {
    if (!keywords.contains(text)) {
        raise_model_spec_error(place, "unknown " + std::string(what) + " '" + text + "'");
    }
}

void validate_string_array(const io::json::Value& value, const KeywordSet* keywords, const std::string& place,
                           std::string_view what) {
    if (!value.is_array()) {
        raise_model_spec_error(place, "expected array");
    }
    const io::json::Value::Array& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string element_at = element_place(place, i);
        const std::string text = require_non_empty_string(elements[i], element_at);
        // A null `keywords` accepts any non-empty string, and `what` is then unused. An empty
        // array passes here.
        if (keywords != nullptr) {
            parse_enum_keyword(text, *keywords, what, element_at);
        }
    }
}

KeywordSet validate_unique_string_array(const io::json::Value& value, const KeywordSet* keywords,
                                        const std::string& place, std::string_view what) {
    // Must run first: it proves that the value is an array of strings, which lets the loop below
    // read `.string` unchecked.
    validate_string_array(value, keywords, place, what);
    const io::json::Value::Array& elements = value.as_array();
    if (elements.empty()) {
        raise_model_spec_error(place, std::string(what) + " array must not be empty");
    }
    KeywordSet seen;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The later occurrence is reported: for ["a","b","a"] the place ends in [2].
        if (!seen.insert(elements[i].string).second) {
            raise_model_spec_error(element_place(place, i),
                                   "duplicate " + std::string(what) + " '" + elements[i].string + "'");
        }
    }
    return seen;
}

bool has_member(const io::json::Value& value, std::string_view name) {
    // On a value such as an array find gives null, so the answer is false, not an exception.
    return value.find(name) != nullptr;
}

}  // namespace engine::model_spec
