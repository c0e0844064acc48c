// Typed access to option maps (session and request options travel as name -> text). These functions
// settle for every model family how an option is found under several alias names, that an empty value
// counts as absent, which words a boolean accepts, how numbers, sizes and seeds are read and checked,
// and the failure texts. Messages name the alias under which the value was found.
//
// Number texts are read with the rules of the C conversions (engine/core/number_parsing.h). Every
// failure names the option: a text without a number throws std::invalid_argument (name + " must be an
// integer", " must be an unsigned integer" or " must be a float"), a number beyond the reader's range,
// also one written in floating notation such as "1e+308", throws std::out_of_range (name + " is out of
// range"); every other failure is a std::runtime_error.
// All functions are pure (random_seed reads the system random source and the clock).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/task_records.h"

namespace engine::runtime {

// Alias names of one option, in order of preference.
using OptionNames = std::initializer_list<std::string_view>;

struct FoundOption {
    std::string name;  // the alias the value was found under
    std::string value;
};

// The first alias with a non-empty value. A later alias with a different non-empty value throws
// "conflicting option values for <first> and <later>"; an equal one is accepted.
std::optional<FoundOption> find_option(const OptionMap& values, OptionNames names);
std::optional<std::string> option_string(const OptionMap& values, OptionNames names);

// "1", "true", "yes", "on" / "0", "false", "no", "off", exactly; anything else throws
// name + " must be true/false, yes/no, on/off, or 1/0".
bool parse_bool_option(std::string_view value, std::string_view name);

// Base-10 integers; the whole value must be the number (leading white space allowed, trailing not),
// else name + " must be an integer". option_int also throws name + " is outside int range".
std::optional<int32_t> option_int(const OptionMap& values, OptionNames names);
std::optional<int64_t> option_int64(const OptionMap& values, OptionNames names);
int64_t parse_int64_option(std::string_view value, std::string_view name);
// A minus sign or anything after the number throws name + " must be an unsigned integer".
std::optional<uint32_t> option_uint(const OptionMap& values, OptionNames names);

// strtof notation; anything after the number throws name + " must be a float", and infinity or NaN
// name + " must be a finite number".
std::optional<float> option_float(const OptionMap& values, OptionNames names);
float parse_float_option(std::string_view value, std::string_view name);

// Absent: `default_value`, unchecked. Present: at least 1, else name + " must be positive".
int64_t option_positive_int64(const OptionMap& values, OptionNames names, int64_t default_value);
// The largest size `option_megabytes` accepts: 4 GiB.
inline constexpr int64_t kMaxOptionMegabytes = 4096;
// A size given in MiB, returned in bytes. Absent: `default_bytes` as passed. Present: 1 to
// kMaxOptionMegabytes MiB, else name + " must be positive" / name + " is too large".
uint64_t option_megabytes(const OptionMap& values, OptionNames names, uint64_t default_bytes);

// The weight storage type a session option chooses, for families whose weights may be kept as native,
// f32, f16, bf16 or q8_0. Looked up by exact name (no alias; an empty value is a value, and fails to
// parse); absent: native. Throws parse_tensor_storage_type's "unsupported tensor storage type: <value>",
// or name + " currently supports only native, f32, f16, bf16, and q8_0".
assets::TensorStorageType weight_type_option(const OptionMap& values, const std::string& name);

// A fresh seed: the system random source XOR the low 32 bits of the steady clock in nanoseconds.
uint32_t random_seed();

// The text chunk budget in characters from "text_chunk_size" or "chunk_size", read as a whole integer
// with parse_int64_option's messages ("12abc" and "1e3" are not integers; "1e+308" is out of range).
// Below 1 throws name + " must be positive".
std::optional<int64_t> text_chunk_size_option(const OptionMap& values);

}  // namespace engine::runtime
