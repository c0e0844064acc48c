// The value tree is our own; cJSON only parses and prints. Every cJSON tree is held by a unique_ptr
// for the length of one call, so it is deleted on every path, including when conversion throws.
#include "engine/io/json_value.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/core/text_utils.h"
#include "engine/io/json_writer.h"

namespace engine::io::json {
namespace {

struct CjsonDeleter {
    void operator()(cJSON* node) const { cJSON_Delete(node); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

struct CjsonTextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};
using CjsonText = std::unique_ptr<char, CjsonTextDeleter>;

Value from_cjson(const cJSON& node) {
    if (cJSON_IsNull(&node)) {
        return Value::make_null();
    }
    if (cJSON_IsBool(&node)) {
        return Value::make_bool(cJSON_IsTrue(&node) != 0);
    }
    if (cJSON_IsNumber(&node)) {
        return Value::make_number(node.valuedouble);
    }
    if (cJSON_IsString(&node)) {
        // cJSON keeps strings NUL-terminated; parse_json has refused every string that decodes to a NUL.
        return Value::make_string(node.valuestring != nullptr ? std::string(node.valuestring) : std::string());
    }
    if (cJSON_IsArray(&node)) {
        Value::Array elements;
        elements.reserve(static_cast<std::size_t>(cJSON_GetArraySize(&node)));
        for (const cJSON* child = node.child; child != nullptr; child = child->next) {
            elements.push_back(from_cjson(*child));
        }
        return Value::make_array(std::move(elements));
    }
    if (cJSON_IsObject(&node)) {
        Object members;
        for (const cJSON* child = node.child; child != nullptr; child = child->next) {
            if (child->string == nullptr) {
                throw std::runtime_error("json object key is missing");
            }
            std::string name(child->string);
            if (members.contains(name)) {
                throw std::runtime_error("duplicate json object key: " + name);
            }
            members.insert(std::move(name), from_cjson(*child));
        }
        return Value::make_object(std::move(members));
    }
    throw std::runtime_error("unsupported json node type");
}

// cJSON's own layout of a number (integers in int range plainly, else 15 significant digits, 17
// when 15 do not read back), except that reading back must give exactly the same double: cJSON's
// approximate check lets 15 digits through for values such as 2^53 and silently changes them.
std::string number_text(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    if (value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX) {
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
        return text;
    }
    std::snprintf(text, sizeof(text), "%1.15g", value);
    if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof(text), "%1.17g", value);
    return text;
}

// Null only when cJSON cannot allocate a leaf node; containers throw their own messages.
CjsonPtr to_cjson(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return CjsonPtr(cJSON_CreateNull());
        case Value::Kind::Bool:
            return CjsonPtr(cJSON_CreateBool(value.boolean ? 1 : 0));
        case Value::Kind::Number:
            return CjsonPtr(cJSON_CreateRaw(number_text(value.number).c_str()));
        case Value::Kind::String:
            return CjsonPtr(cJSON_CreateString(with_well_formed_utf8(value.string).c_str()));
        case Value::Kind::Array: {
            CjsonPtr array(cJSON_CreateArray());
            if (!array) {
                throw std::runtime_error("failed to create json array");
            }
            for (const Value& element : value.as_array()) {
                CjsonPtr item = to_cjson(element);
                if (!item || !cJSON_AddItemToArray(array.get(), item.get())) {
                    throw std::runtime_error("failed to create json array element");
                }
                item.release();  // now owned by the array
            }
            return array;
        }
        case Value::Kind::Object: {
            CjsonPtr object(cJSON_CreateObject());
            if (!object) {
                throw std::runtime_error("failed to create json object");
            }
            for (const auto& [name, member] : value.as_object()) {
                CjsonPtr item = to_cjson(member);
                if (!item) {
                    throw std::runtime_error("failed to create json object field");
                }
                if (!cJSON_AddItemToObject(object.get(), with_well_formed_utf8(name).c_str(), item.get())) {
                    throw std::runtime_error("failed to add json object field");
                }
                item.release();  // now owned by the object
            }
            return object;
        }
    }
    throw std::runtime_error("unsupported json value kind");
}

std::string print_unformatted(const cJSON& node) {
    const CjsonText text(cJSON_PrintUnformatted(&node));
    if (!text) {
        throw std::runtime_error("failed to serialize json");
    }
    return std::string(text.get());
}

// The offset of the first \u0000 escape inside a string of `text`, a document cJSON has parsed, or npos.
// An escaped backslash followed by "u0000" is text, not the escape.
std::size_t nul_escape_offset(std::string_view text) {
    constexpr std::string_view kNulEscape = "\\u0000";
    if (text.find(kNulEscape) == std::string_view::npos) {
        return std::string_view::npos;  // the common case: one search, no walk over the strings
    }
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!in_string) {
            in_string = text[i] == '"';
        } else if (text[i] == '"') {
            in_string = false;
        } else if (text[i] == '\\') {
            if (text.substr(i, kNulEscape.size()) == kNulEscape) {
                return i;
            }
            ++i;  // the escaped character, which may be a quote or a backslash
        }
    }
    return std::string_view::npos;
}

const Value::Array& empty_array() {
    static const Value::Array empty;
    return empty;
}

const Object& empty_object() {
    static const Object empty;
    return empty;
}

}  // namespace

Object::Object() = default;
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::size() const {
    return members_.size();
}

bool Object::empty() const {
    return members_.empty();
}

bool Object::contains(std::string_view name) const {
    return index_.find(name) != index_.end();
}

const Value* Object::find(std::string_view name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &members_[found->second].second;
}

Value* Object::find(std::string_view name) {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &members_[found->second].second;
}

bool Object::insert(std::string name, Value value) {
    const auto [slot, inserted] = index_.try_emplace(name, members_.size());
    if (!inserted) {
        return false;
    }
    try {
        members_.emplace_back(std::move(name), std::move(value));
    } catch (...) {
        index_.erase(slot);
        throw;
    }
    return true;
}

void Object::set(std::string name, Value value) {
    if (Value* existing = find(name)) {
        *existing = std::move(value);
        return;
    }
    insert(std::move(name), std::move(value));
}

std::vector<Object::Member>::const_iterator Object::begin() const {
    return members_.begin();
}

std::vector<Object::Member>::const_iterator Object::end() const {
    return members_.end();
}

Value::Value(const Value& other)
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      string(other.string),
      array(other.array ? std::make_unique<Array>(*other.array) : nullptr),
      object(other.object ? std::make_unique<json::Object>(*other.object) : nullptr) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value Value::make_null() {
    return Value();
}

Value Value::make_bool(bool value) {
    Value result;
    result.kind = Kind::Bool;
    result.boolean = value;
    return result;
}

Value Value::make_number(double value) {
    Value result;
    result.kind = Kind::Number;
    result.number = value;
    return result;
}

Value Value::make_string(std::string value) {
    Value result;
    result.kind = Kind::String;
    result.string = std::move(value);
    return result;
}

Value Value::make_array(Array elements) {
    Value result;
    result.kind = Kind::Array;
    result.array = std::make_unique<Array>(std::move(elements));
    return result;
}

Value Value::make_object(json::Object members) {
    Value result;
    result.kind = Kind::Object;
    result.object = std::make_unique<json::Object>(std::move(members));
    return result;
}

bool Value::as_bool() const {
    if (!is_bool()) throw std::runtime_error("json value is not a bool");
    return boolean;
}

double Value::as_number() const {
    if (!is_number()) throw std::runtime_error("json value is not a number");
    return number;
}

int64_t Value::as_int64() const {
    const double value = as_number();
    // [-2^63, 2^63) as doubles; both bounds are exact, while INT64_MAX itself is not a double and
    // would round up to 2^63, which does not fit.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    if (!std::isfinite(value) || std::trunc(value) != value || value < -kTwoPow63 || value >= kTwoPow63) {
        throw std::runtime_error("json number is not an integer");
    }
    return static_cast<int64_t>(value);
}

float Value::as_float() const {
    return static_cast<float>(as_number());
}

const std::string& Value::as_string() const {
    if (!is_string()) throw std::runtime_error("json value is not a string");
    return string;
}

// An Array or Object value built by hand without its storage reads as empty.
const Value::Array& Value::as_array() const {
    if (!is_array()) throw std::runtime_error("json value is not an array");
    return array ? *array : empty_array();
}

Value::Array& Value::as_array() {
    if (!is_array()) throw std::runtime_error("json value is not an array");
    if (!array) array = std::make_unique<Array>();
    return *array;
}

const json::Object& Value::as_object() const {
    if (!is_object()) throw std::runtime_error("json value is not an object");
    return object ? *object : empty_object();
}

json::Object& Value::as_object() {
    if (!is_object()) throw std::runtime_error("json value is not an object");
    if (!object) object = std::make_unique<json::Object>();
    return *object;
}

const Value* Value::find(std::string_view name) const {
    if (!is_object() || !object) {
        return nullptr;
    }
    return object->find(name);
}

const Value& Value::at(std::string_view name) const {
    const Value* member = find(name);
    if (member == nullptr) {
        throw std::runtime_error("missing required json key: " + std::string(name));
    }
    return *member;
}

Value parse_json(const char* data, std::size_t size) {
    // No JSON text holds a NUL byte, yet cJSON reads one as white space between tokens and keeps it in a
    // string, which the conversion then cuts there: a document that names one file would name another.
    if (const std::size_t nul = std::string_view(data, size).find('\0'); nul != std::string_view::npos) {
        throw std::runtime_error("failed to parse json at byte " + std::to_string(nul) + ": a NUL byte");
    }
    const char* parse_end = nullptr;
    const CjsonPtr root(cJSON_ParseWithLengthOpts(data, size, &parse_end, 0));
    if (!root) {
        const long long offset = parse_end != nullptr ? static_cast<long long>(parse_end - data) : -1;
        throw std::runtime_error("failed to parse json at byte " + std::to_string(offset));
    }
    const char* document_end = parse_end != nullptr ? parse_end : data + size;
    for (const char* p = document_end; p < data + size; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p))) {
            throw std::runtime_error("unexpected trailing json content");
        }
    }
    // cJSON decodes the escape to a NUL, where its C strings end: "Hello\u0000 world" would read as "Hello"
    // and a model "stt\u0000x" as "stt".
    const std::size_t nul = nul_escape_offset(std::string_view(data, static_cast<std::size_t>(document_end - data)));
    if (nul != std::string_view::npos) {
        throw std::runtime_error("failed to parse json at byte " + std::to_string(nul) +
                                 ": a NUL character (\\u0000)");
    }
    return from_cjson(*root);
}

Value parse_json(std::string_view text) {
    return parse_json(text.data(), text.size());
}

Value parse_json_file(const std::filesystem::path& path) {
    return parse_json(core::read_text_file(path));
}

namespace {

// A member name as the parser reads it: escapes decoded, so that "\u0061udio" is "audio". A literal
// that does not parse is kept as written; the document then fails to parse anyway.
std::string decoded_member_name(std::string_view literal) {
    const std::string_view written = literal.substr(1, literal.size() - 2);
    if (written.find('\\') == std::string_view::npos) {
        return std::string(written);  // nothing to decode: no parse for the common name
    }
    try {
        const Value name = parse_json(literal);
        if (name.is_string()) {
            return name.string;
        }
    } catch (const std::runtime_error&) {
    }
    return std::string(written);
}

}  // namespace

std::vector<std::string> json_members_holding_nul(std::string_view text) {
    // One pass over the tokens: a string is a member name when it opens a member of an object, and the
    // last name read is the member that a string value belongs to.
    std::vector<std::string> names;
    std::vector<char> containers;  // '{' or '[' for each open container
    bool expecting_name = false;
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            containers.push_back(c);
            expecting_name = c == '{';
        } else if (c == '}' || c == ']') {
            if (!containers.empty()) {
                containers.pop_back();
            }
            expecting_name = false;
        } else if (c == ',') {
            expecting_name = !containers.empty() && containers.back() == '{';
        } else if (c == '"') {
            const std::size_t start = i + 1;
            bool holds_nul = false;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    holds_nul = holds_nul || text.substr(i + 1, 5) == "u0000";
                    ++i;
                }
            }
            if (i >= text.size()) {
                break;  // an unfinished string: not JSON, and nothing parses it
            }
            if (expecting_name) {
                name = decoded_member_name(text.substr(start - 1, i - start + 2));
                expecting_name = false;
            } else if (holds_nul && !containers.empty() && containers.back() == '{') {
                names.push_back(name);
            }
        }
    }
    return names;
}

std::string serialize_json(const Value& value) {
    const CjsonPtr root = to_cjson(value);
    if (!root) {
        throw std::runtime_error("failed to convert value to json");
    }
    return print_unformatted(*root);
}

}  // namespace engine::io::json
