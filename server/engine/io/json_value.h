// The server's one JSON document type. Request bodies, the configuration file and model contracts
// are parsed into it and walked with its typed accessors; parsing and printing go through cJSON,
// but no cJSON object outlives a call. Objects keep their members in document order, so that walks
// over an object (and validators that report the first fault) are deterministic.
// Values are plain data: copies are deep, distinct values may be used on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine::io::json {

class Value;

// Member map of an object: unique names, iteration in insertion (document) order, hashed lookup.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object();
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    std::size_t size() const;
    bool empty() const;
    bool contains(std::string_view name) const;
    // Null when there is no such member.
    const Value* find(std::string_view name) const;
    Value* find(std::string_view name);
    // Appends a member; returns false (and changes nothing) when the name is already present.
    bool insert(std::string name, Value value);
    // Sets a member, replacing the value of an existing one in place.
    void set(std::string name, Value value);

    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

private:
    // Transparent hashing lets lookups by string_view skip building a std::string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    std::vector<Member> members_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

class Value {
public:
    enum class Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
    using Array = std::vector<Value>;

    Value() = default;
    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept = default;
    ~Value() = default;

    static Value make_null();
    static Value make_bool(bool value);
    static Value make_number(double value);
    static Value make_string(std::string value);
    static Value make_array(Array elements = {});
    static Value make_object(json::Object members = {});

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::unique_ptr<Array> array;          // present for Array only
    std::unique_ptr<json::Object> object;  // present for Object only

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // Typed accessors; each throws "json value is not a <kind>" for another kind.
    bool as_bool() const;
    double as_number() const;
    // Also throws "json number is not an integer" for a fraction, a non-finite number, or a value
    // outside the signed 64-bit range.
    int64_t as_int64() const;
    float as_float() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const json::Object& as_object() const;
    json::Object& as_object();

    // Member lookup: null when this is not an object or has no such member. Never throws.
    const Value* find(std::string_view name) const;
    // Like find, but throws "missing required json key: " + name instead of returning null.
    const Value& at(std::string_view name) const;
};

// Parses one JSON document from a byte range (no NUL terminator needed). Only white space may follow it.
// A NUL byte anywhere in the range fails before anything is read ("failed to parse json at byte " + its
// offset + ": a NUL byte"); other control bytes inside strings, such as tabs and line breaks, are kept.
// A string (a member name or a value) holding the escape \u0000 fails too ("failed to parse json at byte "
// + the escape's offset + ": a NUL character (\u0000)"): the parser's strings end at a NUL, so the rest of
// the string would be dropped without a word.
Value parse_json(const char* data, std::size_t size);
Value parse_json(std::string_view text);
// Reads the whole file and parses it.
Value parse_json_file(const std::filesystem::path& path);
// Compact JSON text, members in the object's order.
std::string serialize_json(const Value& value);

// The names, decoded as the parser decodes them, of the object members (at any depth) whose string value
// holds the escape of a NUL character (\u0000). parse_json refuses such a document by byte offset; callers
// that can say more (a file path holding a NUL) look for those members before parsing. The text is read
// as far as it is JSON; nothing is thrown.
std::vector<std::string> json_members_holding_nul(std::string_view text);

}  // namespace engine::io::json
